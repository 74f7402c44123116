/*
 * Takes the lock with flock on an open made just for it, from either a path or a file the caller
 * has open. Both ways end in Lock, which moves the handle into the ByteLock it returns.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/filesec/byte_lock.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"

namespace vantora::platform {
namespace {

Result<ByteLock> Lock(FileHandle handle, const std::string& what) {
  // A signal may interrupt the call, so EINTR tries again.
  while (flock(handle.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return Error::Win(win::kErrorLockViolation,
                        "lock " + what + ": byte 0 is locked by another open");
    }
    return fs::ErrnoError(errno, "lock", what);
  }
  return ByteLock(std::move(handle));
}

}  // namespace

Result<ByteLock> LockByte0Exclusive(const std::filesystem::path& path) {
  Result<FileHandle> handle = OpenNoFollowFlags(path, O_RDONLY);
  if (!handle) return handle.error();
  return Lock(std::move(*handle), path.string());
}

Result<ByteLock> LockByte0Exclusive(HandleRef file) {
  // Reopening through /proc gives a new open of exactly this file, never of a name.
  const std::string path = FdPath(file.fd());
  // A dup would share the caller's open, and flock would then not conflict with a lock already
  // taken through it.
  FileHandle handle(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!handle.valid()) return fs::ErrnoError(errno, "open", path);
  return Lock(std::move(handle), path);
}

}  // namespace vantora::platform
