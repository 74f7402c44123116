// An exclusive lock on byte 0 of a file that fails at once when held (33), standing for a
// Windows byte-range lock and for share-mode opens that exclude every other opener.
#pragma once

#include <cstdint>
#include <filesystem>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::platform {

// Holds the lock until destroyed (or until the process ends).
class ByteLock {
 public:
  ByteLock() = default;
  explicit ByteLock(FileHandle handle) : handle_(std::move(handle)) {}
  bool held() const { return handle_.valid(); }
  void Release() { handle_.Reset(); }

 private:
  FileHandle handle_;
};

// Opens `path` on its own (links never followed; the file must exist) and takes
// flock(LOCK_EX | LOCK_NB). The lock belongs to that open, so a second call, in this process or
// another, fails with 33 while the first lock lives.
Result<ByteLock> LockByte0Exclusive(const std::filesystem::path& path);

// The same for a file the caller has open: the file is opened again so the lock has its own
// open, as a second handle would on Windows.
Result<ByteLock> LockByte0Exclusive(HandleRef file);

}  // namespace vantora::platform
