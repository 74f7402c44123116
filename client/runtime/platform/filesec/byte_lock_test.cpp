/*
 * Checks that the byte lock shuts out a second open, both in the same process and in a forked
 * child, and that it ends with its own handle. Each test works on a small file in its own
 * temporary folder. The child reports through its exit status, which TryInChild collects.
 */
#include "client/runtime/platform/filesec/byte_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::platform {
namespace {

namespace stdfs = std::filesystem;

// Exit status of a child process that tries the lock: 0 taken, 33 held elsewhere, 1 other.
int TryInChild(const stdfs::path& path) {
  pid_t pid = fork();
  if (pid == 0) {
    Result<ByteLock> lock = LockByte0Exclusive(path);
    // _exit skips the destructors and exit handlers copied from the parent, so the child does not
    // clean up the test's temporary folder.
    _exit(lock ? 0 : lock.error().HasWinCode(win::kErrorLockViolation) ? 33 : 1);
  }
  int status = 0;
  // Waiting also ensures that the child's inherited copy of a held lock's descriptor is closed;
  // flock lasts until the last copy is gone.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ByteLockTest, SecondOpenGets33UntilReleased) {
  testing::ScopedTempDir temp;
  const stdfs::path path = temp.path() / "lease";
  // The temporary stream closes at the end of the statement, so the file exists before it is
  // locked.
  std::ofstream(path) << "x";

  Result<ByteLock> first = LockByte0Exclusive(path);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->held());

  Result<ByteLock> second = LockByte0Exclusive(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().HasWinCode(win::kErrorLockViolation)) << second.error().Text();
  EXPECT_EQ(TryInChild(path), 33);

  first->Release();
  EXPECT_FALSE(first->held());
  // The child's own lock ends with its process, which leaves the file free for the next line.
  EXPECT_EQ(TryInChild(path), 0);
  EXPECT_TRUE(LockByte0Exclusive(path));
}

TEST(ByteLockTest, LockOnAnOpenFileUsesItsOwnOpen) {
  testing::ScopedTempDir temp;
  const stdfs::path path = temp.path() / "lease";
  std::ofstream(path) << "x";
  Result<FileHandle> handle = OpenNoFollowFlags(path, O_RDWR);
  ASSERT_TRUE(handle);
  Result<ByteLock> first = LockByte0Exclusive(*handle);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(LockByte0Exclusive(*handle).error().HasWinCode(win::kErrorLockViolation));
  // An open by path meets the same lock, since flock conflicts per file, however it was opened.
  EXPECT_TRUE(LockByte0Exclusive(path).error().HasWinCode(win::kErrorLockViolation));
  // Closing the caller's handle does not drop the lock: it lives on its own open.
  handle->Reset();
  EXPECT_EQ(TryInChild(path), 33);
}

TEST(ByteLockTest, RefusesLinksAndMissingFiles) {
  testing::ScopedTempDir temp;
  std::ofstream(temp.path() / "lease") << "x";
  stdfs::create_symlink(temp.path() / "lease", temp.path() / "link");
  // The link's target exists, so the refusal comes from the link itself.
  EXPECT_TRUE(IsReparseRefused(LockByte0Exclusive(temp.path() / "link").error()));
  EXPECT_TRUE(
      LockByte0Exclusive(temp.path() / "missing").error().HasWinCode(win::kErrorFileNotFound));
}

}  // namespace
}  // namespace vantora::platform
