#include "client/runtime/platform/filesec/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::platform {
namespace {

namespace stdfs = std::filesystem;

class FileIoTest : public ::testing::Test {
 protected:
  FileHandle Open(const stdfs::path& path, OpenOptions options) {
    Result<FileHandle> file = OpenNoFollow(path, options);
    EXPECT_TRUE(file) << file.error().Text();
    return file ? std::move(*file) : FileHandle();
  }
  const stdfs::path& dir() const { return temp_.path(); }

  testing::ScopedTempDir temp_;
};

TEST_F(FileIoTest, WriteReadAtSeekTruncate) {
  const stdfs::path path = dir() / "f";
  FileHandle file =
      Open(path, {.access = FileAccess::kReadWrite, .create = FileCreate::kCreateNew});
  ASSERT_TRUE(WriteFile(file, "hello world"));
  EXPECT_EQ(ReadFileAt(file, 6, 100).value(), "world");
  EXPECT_EQ(ReadFileAt(file, 0, 5).value(), "hello");
  EXPECT_EQ(ReadFileAt(file, 50, 10).value(), "");
  // A read at an offset leaves the position where the write put it.
  ASSERT_TRUE(WriteFile(file, "!"));
  EXPECT_EQ(ReadFileAt(file, 0, 100).value(), "hello world!");

  ASSERT_TRUE(SeekFile(file, 0));
  ASSERT_TRUE(WriteFile(file, "J"));
  EXPECT_EQ(ReadFileAt(file, 0, 100).value(), "Jello world!");

  ASSERT_TRUE(TruncateFile(file, 5));
  ASSERT_TRUE(FlushFile(file));
  EXPECT_EQ(ReadFileAt(file, 0, 100).value(), "Jello");

  // Writing through a read-only open fails with the system's reason.
  FileHandle reader = Open(path, {});
  Status refused = WriteFile(reader, "x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Text().empty());
}

TEST_F(FileIoTest, LockOnAnOpenExcludesEveryOtherOpen) {
  const stdfs::path path = dir() / "lease";
  FileHandle first =
      Open(path, {.access = FileAccess::kReadWrite, .create = FileCreate::kCreateNew});
  FileHandle second = Open(path, {.access = FileAccess::kReadWrite});
  ASSERT_TRUE(TryLockOpen(first).value());
  // Another open in this same process is refused at once, not made to wait.
  EXPECT_FALSE(TryLockOpen(second).value());
  first.Reset();
  EXPECT_TRUE(TryLockOpen(second).value());
}

TEST_F(FileIoTest, RemoveEmptyFolderOnly) {
  stdfs::create_directories(dir() / "full/inner");
  stdfs::create_directory(dir() / "empty");
  stdfs::create_directory_symlink(dir() / "empty", dir() / "link");
  EXPECT_FALSE(RemoveEmptyFolder(dir() / "full"));
  EXPECT_FALSE(RemoveEmptyFolder(dir() / "link"));
  EXPECT_TRUE(stdfs::exists(dir() / "link"));
  EXPECT_TRUE(RemoveEmptyFolder(dir() / "empty"));
  EXPECT_FALSE(stdfs::exists(dir() / "empty"));
  EXPECT_TRUE(RemoveEmptyFolder(dir() / "missing").error().HasWinCode(win::kErrorFileNotFound));
}

}  // namespace
}  // namespace vantora::platform
