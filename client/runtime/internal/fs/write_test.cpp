/*
 * Runs the durable writers on real folders and checks content, mode bits and, through folder
 * listings, that no temporary file is left behind. Failures are injected by copying the FileOps
 * table, replacing one entry and installing the copy for a scope, so all other steps stay real.
 * The fixture near the end repeats the main cases for the handle-relative forms, with a folder
 * whose path leads elsewhere by the time they run.
 */
#include "client/runtime/internal/fs/write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/ids/random.h"

namespace vantora::fs {
namespace {

// lstat looks at the name itself, so a link is not followed, and the mask drops the file type and
// keeps the permission bits. EXPECT is used because ASSERT cannot return from a function with a
// result.
mode_t ModeOf(const Path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WriteTempExclusiveTest, NamesByPrefixAndDigitsWithOwnerOnlyMode) {
  TestTempDir dir;
  auto temp = WriteTempExclusive(dir.path(), ".vantora-adapter-", "{\"schema\":1}");
  ASSERT_TRUE(temp) << temp.error().Text();
  const std::string name = temp->filename().string();
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  ASSERT_EQ(name.rfind(".vantora-adapter-", 0), 0u);
  const std::string digits = name.substr(std::string(".vantora-adapter-").size());
  ASSERT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  EXPECT_EQ(temp->parent_path(), dir.path());
  EXPECT_EQ(TestTempDir::Read(*temp), "{\"schema\":1}");
  EXPECT_EQ(ModeOf(*temp), 0600u);
}

TEST(WriteTempExclusiveTest, NeverOpensAnExistingNameOrLink) {
  TestTempDir dir;
  // Every name the random source can give already exists as a link to a victim file.
  ids::ScopedRandomSource fixed([](std::span<uint8_t> out) {
    // Four zero bytes become the number 0, so each try asks for the same name, ".t-0", until the
    // tries run out.
    std::fill(out.begin(), out.end(), 0);
    return OkStatus();
  });
  TestTempDir::Write(dir / "victim", "keep");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / ".t-0").c_str()), 0);
  auto temp = WriteTempExclusive(dir.path(), ".t-", "evil");
  ASSERT_FALSE(temp);
  // Running out of tries still counts as "already exists" for callers.
  EXPECT_TRUE(IsAlreadyExists(temp.error()));
  // Had the link been followed, the victim would now hold the new bytes.
  EXPECT_EQ(TestTempDir::Read(dir / "victim"), "keep");
}

TEST(WriteTempExclusiveTest, FailedFlushRemovesTheTemporaryName) {
  TestTempDir dir;
  // A copy of the current table: only flush fails, so the file is really created and written
  // before the error.
  FileOps ops = Ops();
  ops.flush = [](int, const Path&) -> Status {
    return Error::Win(win::kErrorDiskFull, "disk full");
  };
  ScopedFileOpsOverride override(ops);
  auto temp = WriteTempExclusive(dir.path(), ".t-", "data");
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().Text(), "disk full");
  // The file did exist when flush failed, so an empty folder shows that the cleanup ran.
  EXPECT_TRUE(dir.Names().empty());
}

TEST(WriteTempExclusiveTest, PrefixWithSeparatorIsRefused) {
  TestTempDir dir;
  // Joined to the folder, this prefix would name a file outside it.
  auto temp = WriteTempExclusive(dir.path(), "../x-", "data");
  ASSERT_FALSE(temp);
  EXPECT_TRUE(temp.error().HasWinCode(win::kErrorInvalidParameter));
}

TEST(CreateOnceTest, LinksOnceAndNeverOverwrites) {
  TestTempDir dir;
  auto first = WriteTempExclusive(dir.path(), ".p-", "first");
  ASSERT_TRUE(first);
  ASSERT_TRUE(CreateOnce(*first, dir / "journal.json"));
  // Removing the temporary name leaves the journal readable, since both names are hard links to
  // one file.
  ASSERT_TRUE(RemoveFile(*first, false));
  auto second = WriteTempExclusive(dir.path(), ".p-", "second");
  ASSERT_TRUE(second);
  Status s = CreateOnce(*second, dir / "journal.json");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorAlreadyExists));
  // The refused link must leave the first content as it was.
  EXPECT_EQ(TestTempDir::Read(dir / "journal.json"), "first");
}

TEST(PublishNoReplaceTest, MovesOnlyWhenTheNameIsFree) {
  TestTempDir dir;
  TestTempDir::Write(dir / "a", "A");
  TestTempDir::Write(dir / "b", "B");
  // The target is taken, so the move fails and "a" has to stay; the second move below depends on
  // it.
  Status s = PublishNoReplace(dir / "a", dir / "b");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorAlreadyExists));
  EXPECT_EQ(TestTempDir::Read(dir / "b"), "B");
  ASSERT_TRUE(PublishNoReplace(dir / "a", dir / "c"));
  EXPECT_EQ(TestTempDir::Read(dir / "c"), "A");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

TEST(WriteOnceRecordTest, SameContentAgainIsOkOtherContentConflicts) {
  TestTempDir dir;
  ASSERT_TRUE(WriteOnceRecord(dir.path(), "e1-k1.admission", "{\"a\":1}", ".proxy-"));
  ASSERT_TRUE(WriteOnceRecord(dir.path(), "e1-k1.admission", "{\"a\":1}", ".proxy-"));
  // One text of equal length, one a byte longer and one that is only the start of the record. For
  // the last, the read is capped at 4 bytes and the 7-byte record comes back as too large.
  for (std::string_view other : {"{\"a\":2}", "{\"a\":1} ", "{\"a\""}) {
    Status s = WriteOnceRecord(dir.path(), "e1-k1.admission", other, ".proxy-");
    ASSERT_FALSE(s) << other;
    EXPECT_TRUE(s.error().Is(kWriteOnceConflict)) << s.error().Text();
  }
  EXPECT_EQ(TestTempDir::Read(dir / "e1-k1.admission"), "{\"a\":1}");
  // The repeated write and the three conflicts each made a temporary file, and all of them must be
  // gone.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"e1-k1.admission"});
}

TEST(WriteOnceRecordTest, NameMustBeOnePlainElement) {
  TestTempDir dir;
  for (std::string_view name : {"", ".", "..", "../x", "a/b"}) {
    Status s = WriteOnceRecord(dir.path(), name, "x");
    ASSERT_FALSE(s) << name;
    EXPECT_TRUE(s.error().HasWinCode(win::kErrorInvalidParameter)) << name;
  }
  // The name is checked before the temporary file is made, so a refusal leaves nothing behind.
  EXPECT_TRUE(dir.Names().empty());
}

TEST(WriteFileAtomicTest, ReplacesContentSetsModeAndLeavesNoTemporary) {
  TestTempDir dir;
  TestTempDir::Write(dir / "settings.json", "old");
  ASSERT_TRUE(WriteFileAtomic(Context::Background(), dir / "settings.json", "new",
                              FileSharing::kEveryoneReads));
  EXPECT_EQ(TestTempDir::Read(dir / "settings.json"), "new");
  EXPECT_EQ(ModeOf(dir / "settings.json"), 0644u);
  // This overload takes no context, the target is new, and the default sharing gives mode 0600.
  ASSERT_TRUE(WriteFileAtomic(dir / "other.json", "x"));
  EXPECT_EQ(ModeOf(dir / "other.json"), 0600u);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"other.json", "settings.json"}));
}

TEST(WriteFileAtomicTest, FailedReplaceKeepsOldContentAndRemovesTemporary) {
  TestTempDir dir;
  TestTempDir::Write(dir / "settings.json", "old");
  FileOps ops = Ops();
  // Failing only the final rename leaves a complete temporary file, which the writer then has to
  // remove.
  ops.rename_replace = [](const Path&, const Path&) -> Status {
    return Error::Win(win::kErrorWriteProtect, "write protected");
  };
  ScopedFileOpsOverride override(ops);
  Status s = WriteFileAtomic(dir / "settings.json", "new");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorWriteProtect));
  EXPECT_EQ(TestTempDir::Read(dir / "settings.json"), "old");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomicTest, ReplacesALinkItselfNotItsTarget) {
  TestTempDir dir;
  TestTempDir::Write(dir / "victim", "keep");
  // The rename replaces the folder entry, so the link gives way to a regular file and the file it
  // led to keeps its content.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "settings.json").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir / "settings.json", "new"));
  EXPECT_EQ(TestTempDir::Read(dir / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "settings.json"));
  EXPECT_EQ(TestTempDir::Read(dir / "settings.json"), "new");
}

TEST(MkdirAllTest, CreatesParentsWithModeAndAcceptsExisting) {
  TestTempDir dir;
  // The trailing slash must not be taken for one more, unnamed folder.
  const Path deep = dir / "a/b/c/";
  ASSERT_TRUE(MkdirAll(deep));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0700u);
  EXPECT_TRUE(MkdirAll(deep));
  TestTempDir::Write(dir / "file", "x");
  // A regular file in the place of a parent is reported as a path that was not found.
  Status s = MkdirAll(dir / "file/sub");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorPathNotFound)) << s.error().Text();
}

TEST(RemoveFileTest, MissingIsOkOnlyWhenAsked) {
  TestTempDir dir;
  // The second argument says whether a missing file counts as success.
  EXPECT_TRUE(RemoveFile(dir / "absent", true));
  Status s = RemoveFile(dir / "absent", false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsNotFound(s.error()));
  TestTempDir::Write(dir / "present", "x");
  EXPECT_TRUE(RemoveFile(dir / "present", false));
  EXPECT_TRUE(dir.Names().empty());
}

}  // namespace
}  // namespace vantora::fs

namespace vantora::fs {
namespace {

// The handle-relative writers against a folder whose path is swapped for a link once it is
// open: every name they make, replace or read stays in the folder that was opened.
class FolderWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(base_ / "data");
    std::filesystem::create_directory(base_ / "elsewhere");
    // The folder has to be opened before the rename: the descriptor stays with the folder, now
    // called "moved", while the old path becomes a link to "elsewhere".
    fd_ = ::open((base_ / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    std::filesystem::rename(base_ / "data", base_ / "moved");
    std::filesystem::create_directory_symlink(base_ / "elsewhere", base_ / "data");
  }
  void TearDown() override { ::close(fd_); }
  // Pairs the open descriptor with the outdated path, so a writer that went by the path would
  // leave its files in "elsewhere".
  Folder Dir() const { return Folder{fd_, base_ / "data"}; }
  std::filesystem::path Moved(std::string_view name) const { return base_ / "moved" / name; }

  TestTempDir base_;
  int fd_ = -1;
};

TEST_F(FolderWritersTest, EveryWriterStaysInTheOpenedFolder) {
  ASSERT_TRUE(WriteFileAtomicAt(Dir(), "state.json", "one", FileSharing::kEveryoneReads));
  // The second write covers replacing a name that exists already.
  ASSERT_TRUE(WriteFileAtomicAt(Dir(), "state.json", "two", FileSharing::kEveryoneReads));
  EXPECT_EQ(TestTempDir::Read(Moved("state.json")), "two");
  EXPECT_EQ(ModeOf(Moved("state.json")), 0644u);

  auto temp = WriteTempExclusiveAt(Dir(), ".t-", "x");
  ASSERT_TRUE(temp) << temp.error().Text();
  // WriteTempExclusiveAt returns a bare name rather than a path, which is what the handle-relative
  // publish takes.
  ASSERT_TRUE(PublishNoReplaceAt(Dir(), *temp, "once"));
  // Publishing moved the temporary name away, so this removal succeeds only because a missing file
  // is allowed.
  EXPECT_TRUE(RemoveFileAt(Dir(), *temp, true));

  auto read = ReadCappedAt(Dir(), "once", 10);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->data, "x");
  // Any step that had gone through the path would have left a file here.
  EXPECT_TRUE(std::filesystem::is_empty(base_ / "elsewhere"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(base_ / "moved")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"once", "state.json"}));
}

TEST_F(FolderWritersTest, FaultsReachTheHandleRelativeEntriesUnderTheFolderPath) {
  FileOps ops = Ops();
  std::vector<std::string> seen;
  ops.rename_replace_at = [&seen](const Folder& dir, const Path&, const Path& to) -> Status {
    // Records the path built from the folder's stored path and the name, one entry for each
    // attempt.
    seen.push_back(dir.Name(to).string());
    return Error::Win(win::kErrorSharingViolation, "injected");
  };
  {
    // The inner scope ends the injection before the checks after it.
    ScopedFileOpsOverride injected(ops);
    Status st = WriteFileAtomicAt(Dir(), "state.json", "x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().HasWinCode(win::kErrorSharingViolation));
  }
  // A single entry also shows that a sharing violation is not retried by this writer.
  EXPECT_EQ(seen, std::vector<std::string>{(base_ / "data" / "state.json").string()});
  // The temporary file is gone again and nothing was replaced.
  EXPECT_TRUE(std::filesystem::is_empty(base_ / "moved"));
  EXPECT_TRUE(
      WriteFileAtomicAt(Dir(), "../escape", "x").error().HasWinCode(win::kErrorInvalidParameter));
}

}  // namespace
}  // namespace vantora::fs
