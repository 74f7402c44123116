/*
 * Runs the proxy slot and the managed slot against real files in a temporary folder and compares
 * error texts and raw slot bytes. The fixture opens both stores on the same control folder, so a
 * test can change one slot and check that the other stays empty. Small helpers build handles as
 * JSON text, which then pass through Save, CompareSave, Clear and Load. Tests of refused changes
 * read the slot file before and after, because an error code alone would not show that the stored
 * bytes survived. The last test forks two processes and uses pipes to order them around the slot
 * lock.
 */
#include "client/runtime/profile/resume/store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::profile {
namespace {

namespace fsys = std::filesystem;
using platform::testing::ScopedMachineRoot;
using platform::testing::ScopedTempDir;

// All handles share one epoch, so an owner conflict in these tests comes from the request key or
// the operation id.
const std::string kEpoch = "0123456789abcdef0123456789abcdef";
const std::string kKey = "fedcba9876543210fedcba9876543210";
const std::string kOtherKey = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kOp = "00112233445566778899aabbccddeeff";
const std::string kOtherOp = "ffeeddccbbaa99887766554433221100";

// An empty `op` leaves the operationId member out instead of writing an empty string; that is the
// form of a handle that has no operation yet.
std::string Handle(std::string_view scope, const std::string& key = kKey,
                   const std::string& op = "") {
  std::string text = R"({"schema":1,"scope":")" + std::string(scope) + R"(","hostEpoch":")" +
                     kEpoch + R"(","requestKey":")" + key + "\"";
  if (!op.empty()) text += R"(,"operationId":")" + op + "\"";
  return text + "}";
}
std::string Proxy(const std::string& key = kKey, const std::string& op = "") {
  return Handle(kProxyResumeScope, key, op);
}
std::string Managed(const std::string& key = kKey, const std::string& op = "") {
  return Handle(kManagedTunResumeScope, key, op);
}

// Binary mode keeps the bytes as they are, so two reads can be compared. A file that cannot be
// opened reads as an empty string.
std::string ReadAll(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One byte from `fd`, or false when none arrives within the bound.
bool ReadWithin(int fd, char* out, int timeout_ms) {
  // A timeout (0) and an error (-1) both count as no answer. A pipe whose writers are gone also
  // wakes poll, but read then returns 0 and the result is still false.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  return read(fd, out, 1) == 1;
}

std::string ErrorText(const Status& s) { return s ? "ok" : s.error().Text(); }

class ResumeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<ProxyResumeStore> store = NewProxyResumeStore(temp_.path() / "control");
    ASSERT_TRUE(store.has_value());
    proxy_.emplace(std::move(*store));
    Result<ManagedTunResumeStore> managed = NewManagedTunResumeStore(temp_.path() / "control");
    ASSERT_TRUE(managed.has_value());
    managed_.emplace(std::move(*managed));
  }

  ScopedMachineRoot root_;
  ScopedTempDir temp_;
  // Optional because the stores have no default constructor; SetUp fills them through the New
  // functions, and its ASSERTs keep a test body from running on an empty one.
  std::optional<ProxyResumeStore> proxy_;
  std::optional<ManagedTunResumeStore> managed_;
};

TEST_F(ResumeStoreTest, SaveIntoEmptySlotThenLoad) {
  Result<ResumeLoad> empty = proxy_->Load();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->present);

  ASSERT_EQ(ErrorText(proxy_->Save(Proxy())), "ok");
  const fsys::path slot = temp_.path() / "control" / "proxy-resume.dpapi";
  EXPECT_EQ(proxy_->SlotPath(), slot);
  // The header is 16 bytes, 15 characters and a newline. What follows is protected data, so the
  // handle is checked through Load and not in the file.
  EXPECT_EQ(ReadAll(slot).substr(0, 16), "VANTORA-DPAPI-1\n");
  EXPECT_TRUE(fsys::exists(temp_.path() / "control" / ".proxy-resume.lock"));
  Result<ResumeLoad> loaded = proxy_->Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->present);
  EXPECT_EQ(loaded->handle.HostEpoch, kEpoch);
  EXPECT_EQ(loaded->handle.RequestKey, kKey);
  EXPECT_EQ(loaded->handle.Scope, "proxy_resume_handle");
  // Nothing but the slot and the lock remain.
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(temp_.path() / "control")) {
    names.push_back(e.path().filename());
  }
  // directory_iterator gives no fixed order, so the names are sorted before the comparison.
  // managed-tun is among them because SetUp opened the managed store too.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".proxy-resume.lock", "managed-tun", "proxy-resume.dpapi"}));
}

TEST_F(ResumeStoreTest, AnotherOwnerCannotReplaceTheHandleAndTheFileStaysUnchanged) {
  ASSERT_EQ(ErrorText(proxy_->Save(Proxy())), "ok");
  const fsys::path slot = proxy_->SlotPath();
  const std::string before = ReadAll(slot);
  EXPECT_EQ(ErrorText(proxy_->Save(Proxy(kOtherKey))), "resume_owner_conflict");
  EXPECT_EQ(ReadAll(slot), before);
  EXPECT_EQ(proxy_->Load()->handle.RequestKey, kKey);
}

TEST_F(ResumeStoreTest, OperationIdCanBeAddedOnceButNeverDroppedOrChanged) {
  ASSERT_EQ(ErrorText(proxy_->Save(Proxy())), "ok");
  ASSERT_EQ(ErrorText(proxy_->Save(Proxy())), "ok");  // the same handle again
  // Epoch and key match and no operation id is stored yet, so one may be added. From here on a
  // handle without that id, or with another, conflicts.
  ASSERT_EQ(ErrorText(proxy_->Save(Proxy(kKey, kOp))), "ok");
  EXPECT_EQ(ErrorText(proxy_->Save(Proxy())), "resume_owner_conflict");
  EXPECT_EQ(ErrorText(proxy_->Save(Proxy(kKey, kOtherOp))), "resume_owner_conflict");
  EXPECT_EQ(proxy_->Load()->handle.OperationID, kOp);
}

TEST_F(ResumeStoreTest, ClearNeedsTheExactStoredHandle) {
  EXPECT_EQ(ErrorText(proxy_->Clear(Proxy())), "resume_owner_conflict");  // empty slot
  ASSERT_EQ(ErrorText(proxy_->Save(Proxy(kKey, kOp))), "ok");
  // The request key matches, but Clear compares the whole handle, so the missing operation id is
  // enough to refuse.
  EXPECT_EQ(ErrorText(proxy_->Clear(Proxy())), "resume_owner_conflict");
  EXPECT_EQ(ErrorText(proxy_->Clear(Proxy(kKey, kOtherOp))), "resume_owner_conflict");
  // A handle of the other slot's scope is refused as invalid metadata, not as an owner conflict.
  EXPECT_EQ(ErrorText(proxy_->Clear(Managed(kKey, kOp))), "invalid_resume_metadata");
  EXPECT_EQ(ErrorText(proxy_->Clear(Proxy(kKey, kOp))), "ok");
  EXPECT_FALSE(fsys::exists(proxy_->SlotPath()));
  EXPECT_FALSE(proxy_->Load()->present);
}

TEST_F(ResumeStoreTest, UnreadableSlotBlocksEveryChange) {
  const fsys::path slot = proxy_->SlotPath();
  const std::string plain = Proxy();
  // Four kinds of damage: a handle without the header, a header with nothing after it, a header
  // before garbage, and a file of 16 + 16384 = 16400 bytes, which is over kMaxResumeSlotBytes.
  for (const std::string& content :
       {plain, std::string("VANTORA-DPAPI-1\n"), std::string("VANTORA-DPAPI-1\ngarbage"),
        std::string("VANTORA-DPAPI-1\n") + std::string(16384, 'x')}) {
    std::ofstream(slot, std::ios::binary) << content;
    Result<ResumeLoad> loaded = proxy_->Load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().Text(), "resume_store_unreadable");
    // An unreadable slot must not pass for an empty one, or a save would overwrite a handle whose
    // owner is unknown.
    EXPECT_EQ(ErrorText(proxy_->Save(Proxy())), "resume_store_unreadable");
    EXPECT_EQ(ErrorText(proxy_->Clear(Proxy())), "resume_store_unreadable");
    EXPECT_EQ(ReadAll(slot), content);
  }
}

TEST_F(ResumeStoreTest, ManagedSlotCompareAndSave) {
  const fsys::path slot = temp_.path() / "control" / "managed-tun" / "tun-resume.dpapi";
  EXPECT_EQ(managed_->slot().SlotPath(), slot);
  EXPECT_EQ(ErrorText(managed_->CompareSave(Proxy(), std::nullopt)), "invalid_resume_metadata");
  ASSERT_EQ(ErrorText(managed_->CompareSave(Managed(), std::nullopt)), "ok");
  EXPECT_TRUE(fsys::exists(slot));
  // Without an expected handle the slot must be empty. Even the identical handle is refused here,
  // where Save on the proxy slot accepts it again.
  EXPECT_EQ(ErrorText(managed_->CompareSave(Managed(), std::nullopt)), "resume_owner_conflict");
  ASSERT_EQ(ErrorText(managed_->CompareSave(Managed(kKey, kOp), Managed())), "ok");
  // The expected handle differs from the stored one (no operation id): refused under the lock.
  const std::string before = ReadAll(slot);
  EXPECT_EQ(ErrorText(managed_->CompareSave(Managed(kKey, kOp), Managed())),
            "resume_owner_conflict");
  // An expected handle of another owner is refused before the slot is read.
  EXPECT_EQ(ErrorText(managed_->CompareSave(Managed(kOtherKey), Managed(kKey))),
            "resume_owner_conflict");
  EXPECT_EQ(ReadAll(slot), before);
  EXPECT_EQ(managed_->Load()->handle.OperationID, kOp);
  // The proxy slot is a different file with its own lock.
  EXPECT_FALSE(proxy_->Load()->present);
  EXPECT_EQ(ErrorText(managed_->Clear(Managed(kKey, kOp))), "ok");
}

TEST_F(ResumeStoreTest, FailedReplaceLeavesTheSlotAndNoTemporaryFile) {
  ASSERT_EQ(ErrorText(proxy_->Save(Proxy())), "ok");
  const std::string before = ReadAll(proxy_->SlotPath());
  fs::FileOps ops = fs::Ops();
  // Only the rename is replaced, so the save fails at the step that would put the new file in the
  // slot's place.
  ops.rename_replace = [](const fs::Path&, const fs::Path&) -> Status {
    return Error::Win(win::kErrorAccessDenied, "rename: access denied");
  };
  {
    // The override lives in this inner block, so the checks below run after it has ended.
    fs::ScopedFileOpsOverride scoped(ops);
    Status s = proxy_->Save(Proxy(kKey, kOp));
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().HasWinCode(win::kErrorAccessDenied));
  }
  EXPECT_EQ(ReadAll(proxy_->SlotPath()), before);
  for (const auto& e : fsys::directory_iterator(proxy_->dir())) {
    EXPECT_FALSE(e.path().filename().native().ends_with(".tmp")) << e.path();
  }
}

TEST(ResumeStore, NeedsAnAbsoluteFolder) {
  EXPECT_EQ(NewProxyResumeStore("control").error().Text(), "resume_store_path_required");
  EXPECT_EQ(NewManagedTunResumeStore("control").error().Text(), "resume_store_path_required");
}

// Two processes start together and race for the lock of one slot: exactly one gets it, and the
// other fails at once with the lock error instead of waiting for the winner to finish.
TEST_F(ResumeStoreTest, TwoProcessesRaceForTheLockAndTheLoserFailsAtOnce) {
  // `start` and `release` carry no data: closing their write end is the signal, seen by the
  // children as end of file. `results` brings back one verdict byte from each child.
  int start[2], results[2], release[2];
  ASSERT_EQ(pipe(start), 0);
  ASSERT_EQ(pipe(results), 0);
  ASSERT_EQ(pipe(release), 0);
  const fsys::path dir = proxy_->dir();
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A pipe reports end of file only when every copy of its write end is closed. A child that
      // kept its inherited copy would wait for ever on its own descriptor.
      close(start[1]);
      close(results[0]);
      close(release[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(3);  // wait for the start signal (EOF)
      Result<platform::ByteLock> lock = lockResumeMetadata(dir);
      if (!lock) {
        // 'L' means the lock was held by someone else, 'E' any other error, so an unrelated
        // failure cannot pass for a lost race.
        const char verdict = lock.error().HasWinCode(win::kErrorLockViolation) ? 'L' : 'E';
        (void)!write(results[1], &verdict, 1);
        _exit(0);
      }
      (void)!write(results[1], "W", 1);
      (void)!read(release[0], &go, 1);  // hold the lock until the test lets go
      // `_exit` runs no destructors, so the child does not tear down the fixture it copied from
      // the parent. The winner's lock ends with its process.
      _exit(0);
    }
  }
  close(start[0]);
  close(results[1]);
  close(release[0]);
  const auto began = std::chrono::steady_clock::now();
  close(start[1]);  // both children go
  // Both answers arrive while the winner still holds the lock; a loser that waited for it
  // would never answer.
  char verdicts[2] = {0, 0};
  // Each read has its own bound of 10 s, so both together could take nearly 20 s; the check on
  // `waited` below holds the total under 10 s.
  const bool answered =
      ReadWithin(results[0], &verdicts[0], 10000) && ReadWithin(results[0], &verdicts[1], 10000);
  const auto waited = std::chrono::steady_clock::now() - began;
  if (!answered) {
    close(release[1]);
    // The children are killed and reaped before FAIL returns, so none outlives the test.
    for (pid_t child : children) kill(child, SIGKILL), waitpid(child, nullptr, 0);
    FAIL() << "a process waited for the lock";
  }
  // The verdicts come in order of arrival, which is not fixed; sorted, a correct race reads "LW"
  // whichever child won.
  std::sort(verdicts, verdicts + 2);
  EXPECT_EQ(std::string(verdicts, 2), "LW");
  EXPECT_LT(waited, std::chrono::seconds(10));

  // While the winner holds it, an operation of this process fails at once as well.
  Status blocked = proxy_->Save(Proxy());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().HasWinCode(win::kErrorLockViolation)) << blocked.error().Text();
  EXPECT_FALSE(fsys::exists(proxy_->SlotPath()));

  // Closing the last write end lets the winner's read return, and it exits. Both children must be
  // reaped before the final Save, which needs the lock to be free.
  close(release[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(results[0]);
  EXPECT_EQ(ErrorText(proxy_->Save(Proxy())), "ok");
}

}  // namespace
}  // namespace vantora::profile
