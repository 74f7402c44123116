/*
 * Exercises the private folders, the lease and the sweep on a real temporary directory. Stale
 * folders are laid out by hand without taking a lock, so to the sweep they look like the leftovers
 * of a crashed run. Folder names become predictable by replacing the random source, and the access
 * records lie under the fixture's machine root, where the test can look at them.
 */
#include "client/runtime/engine/core/session_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::engine {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;

const std::string kName1 = "engine-" + std::string(32, 'a');
const std::string kName2 = "engine-" + std::string(32, 'b');

class SessionDirTest : public ::testing::Test {
 protected:
  platform::testing::ScopedMachineRoot machine_;
  TestTempDir root_;

  // The defaults give a folder the sweep must delete. It stays deletable without the key, but not
  // with another marker.
  stdfs::path Stale(const std::string& name, bool with_key = true,
                    std::string marker = std::string(kNimbarLeaseMarker)) {
    stdfs::path dir = root_ / name;
    stdfs::create_directory(dir);
    TestTempDir::Write(dir / kNimbarLeaseFile, marker);
    if (with_key) TestTempDir::Write(dir / kNimbarKeyFile, "a2V5");
    return dir;
  }
};

TEST_F(SessionDirTest, PrivateFolderNameAndProtectedAccess) {
  auto dir = NewPrivateSessionDir(root_.path());
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  EXPECT_TRUE(IsPrivateDirName(dir->filename().string()));
  EXPECT_EQ(dir->parent_path(), root_.path());
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);  // nothing for other accounts
  auto sd = platform::ReadSecurity(*dir);
  ASSERT_TRUE(sd.has_value());
  EXPECT_TRUE(sd->dacl && sd->dacl->is_protected);
  RemovePrivateSessionDir(*dir);
  EXPECT_FALSE(stdfs::exists(*dir));
  // The access record kept beside the folder goes with it.
  stdfs::path records = machine_.path() / "acl";
  EXPECT_TRUE(!stdfs::exists(records) || stdfs::is_empty(records));
}

std::string Repeat(std::string_view pair, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += pair;
  return out;
}

TEST_F(SessionDirTest, NameCollisions) {
  // Takes the name that 16 bytes of 0xab produce, so each of the 10 draws from the first source
  // collides.
  stdfs::create_directory(root_ / ("engine-" + Repeat("ab", 16)));
  int calls = 0;
  {
    ids::ScopedRandomSource same([&](std::span<uint8_t> out) {
      ++calls;
      std::fill(out.begin(), out.end(), 0xab);
      return OkStatus();
    });
    auto dir = NewPrivateSessionDir(root_.path());
    ASSERT_FALSE(dir.has_value());
    EXPECT_TRUE(dir.error().HasWinCode(win::kErrorAlreadyExists));
    EXPECT_EQ(calls, 10);
  }
  calls = 0;
  // The first source is out of scope by now. This one fills the first draw with 0xab, which
  // collides, and the second with 0xcd, which gives a free name.
  ids::ScopedRandomSource once([&](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), calls++ == 0 ? 0xab : 0xcd);
    return OkStatus();
  });
  auto dir = NewPrivateSessionDir(root_.path());
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->filename(), "engine-" + Repeat("cd", 16));
}

TEST_F(SessionDirTest, TheLeaseExcludesEveryOtherOpener) {
  stdfs::path dir = root_ / kName1;
  stdfs::create_directory(dir);
  auto session = AcquireSecretSession(dir);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(TestTempDir::Read(dir / kNimbarLeaseFile), kNimbarLeaseMarker);
  auto second = SecretLease(dir / kNimbarLeaseFile, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().HasWinCode(win::kErrorSharingViolation));
  // Releasing gives up the lock but leaves the file, so the next open finds it even though it may
  // not create one.
  session->Release();
  EXPECT_TRUE(SecretLease(dir / kNimbarLeaseFile, false).has_value());
}

TEST_F(SessionDirTest, SweepRemovesOnlyProvablyStaleSessions) {
  stdfs::path stale = Stale(kName1);
  stdfs::path lease_only = Stale(kName2, false);
  stdfs::path third = Stale("engine-" + std::string(32, 'c'));
  TestTempDir::Write(third / "other", "x");
  // Lacks only the final line feed, which is enough for the marker comparison to fail.
  stdfs::path no_line_feed =
      Stale("engine-" + std::string(32, 'd'), true, "vantora-nimbar-session-v1");
  stdfs::path held = Stale("engine-" + std::string(32, 'e'));
  // Kept in a variable so that the lock outlasts the sweep.
  auto lease = SecretLease(held / kNimbarLeaseFile, false);
  ASSERT_TRUE(lease.has_value());
  TestTempDir::Write(root_ / ("engine-" + std::string(32, 'f')), "a file, not a folder");
  TestTempDir::Write(root_ / "xray-session.json", "{}");
  stdfs::create_directory(root_ / ("engine-" + std::string(32, 'A')));  // upper case: not ours
  stdfs::path linked = root_ / ("engine-" + std::string(32, '0'));
  stdfs::create_directory(linked);
  // The lease itself is a link here, so the sweep passes the folder by without opening it.
  stdfs::create_symlink(stale.string() + "/../", linked / kNimbarLeaseFile);

  SecretRecoveryResult r = RecoverSecretSessions(root_.path());
  ASSERT_TRUE(r.status.has_value());
  // Removed are 'a' and 'b', the latter without a key, and active is 'e'. Skipped are 'c' for its
  // extra file, 'd' for its marker, 'f' for being a file, 'A' and the JSON file for their names,
  // and '0' for its linked lease.
  EXPECT_EQ(r.report.Removed, 2);
  EXPECT_EQ(r.report.Active, 1);
  EXPECT_EQ(r.report.Skipped, 6);
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_FALSE(stdfs::exists(lease_only));
  EXPECT_TRUE(stdfs::exists(third / kNimbarKeyFile));
  EXPECT_TRUE(stdfs::exists(no_line_feed / kNimbarKeyFile));
  EXPECT_TRUE(stdfs::exists(held / kNimbarKeyFile));
}

TEST_F(SessionDirTest, SweepRootRules) {
  // An absent root is a normal case and succeeds, while a relative one is refused before the disk
  // is looked at.
  auto missing = RecoverSecretSessions(root_ / "absent");
  EXPECT_TRUE(missing.status.has_value());
  EXPECT_EQ(missing.report.Removed + missing.report.Active + missing.report.Skipped, 0);

  auto relative = RecoverSecretSessions("engine-work");
  ASSERT_FALSE(relative.status.has_value());
  EXPECT_EQ(relative.status.error().Text(), "engine_secret_recovery_failed");

  Stale(kName1);
  stdfs::create_directory(root_ / "real");
  // Leads back to the folder that holds a deletable session. The walk starts at the root itself
  // and refuses the link before listing anything, so the key must survive.
  stdfs::create_directory_symlink(root_.path(), root_ / "real" / "junction");
  auto linked = RecoverSecretSessions(root_ / "real" / "junction");
  ASSERT_FALSE(linked.status.has_value());
  EXPECT_EQ(linked.status.error().Text(), "engine_secret_recovery_failed");
  EXPECT_TRUE(stdfs::exists(root_ / kName1 / kNimbarKeyFile));
}

}  // namespace
}  // namespace vantora::engine
