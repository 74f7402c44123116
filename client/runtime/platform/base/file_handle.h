// The one owned handle type of the platform ports: an open file, folder, socket, pipe end or
// process handle, closed on destruction; and `HandleRef`, a borrowed view of one, which is what
// the ports take and return when they use a handle without owning it. The native form is a
// descriptor on Linux and a HANDLE (or SOCKET) on Windows; only a port's own backend file looks
// at it.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <limits>
#include <utility>

namespace vantora::platform {

class FileHandle {
 public:
#if defined(_WIN32)
  using Native = void*;
  static inline const Native kInvalid = INVALID_HANDLE_VALUE;
#else
  using Native = int;
  static constexpr Native kInvalid = -1;
#endif

  FileHandle() = default;
  explicit FileHandle(Native native) : native_(native) {}
  FileHandle(FileHandle&& other) noexcept : native_(other.Release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { Reset(); }

  Native native() const { return native_; }
#if !defined(_WIN32)
  // The descriptor, for Linux backend files.
  int fd() const { return native_; }
#endif
#if defined(_WIN32)
  bool valid() const { return native_ != kInvalid && native_ != nullptr; }
#else
  bool valid() const { return native_ >= 0; }
#endif
  Native Release() { return std::exchange(native_, kInvalid); }
  // Closes the handle held (if any) and takes `native`.
  void Reset(Native native = kInvalid) {
#if defined(_WIN32)
    if (valid()) ::CloseHandle(native_);
#else
    if (valid()) ::close(native_);
#endif
    native_ = native;
  }

 private:
  Native native_ = kInvalid;
};

// A handle borrowed from its owner for the length of a call (or of the owner's life): the ports
// take it wherever they use a handle without taking it over, and return it where they show one
// they keep. It never closes anything. Callers make one from the `FileHandle` they hold, which
// converts by itself; a native value becomes one only explicitly, inside the ports' backends and
// where a handle of the file operation table (fs::NativeHandle, the same native form) meets a
// port.
class HandleRef {
 public:
  // No handle.
  HandleRef() = default;
  HandleRef(const FileHandle& owner) : native_(owner.native()) {}  // NOLINT: borrowing converts
  explicit HandleRef(FileHandle::Native native) : native_(native) {}

  FileHandle::Native native() const { return native_; }
#if !defined(_WIN32)
  // The descriptor, for Linux backend files.
  int fd() const { return native_; }
#endif
#if defined(_WIN32)
  bool valid() const { return native_ != FileHandle::kInvalid && native_ != nullptr; }
#else
  bool valid() const { return native_ >= 0; }
#endif

 private:
  FileHandle::Native native_ = FileHandle::kInvalid;
};

// A borrowed handle as a plain number, for layers that pass a connection's handle along without
// using it (0 stands for none), and back. Only the port that made the handle uses it again.
inline std::uintptr_t HandleToken(HandleRef handle) {
  if (!handle.valid()) return 0;
#if defined(_WIN32)
  return reinterpret_cast<std::uintptr_t>(handle.native());
#else
  return static_cast<std::uintptr_t>(handle.native());
#endif
}
// A number no handle can have (above the largest descriptor) gives none.
inline HandleRef HandleFromToken(std::uintptr_t token) {
  if (token == 0) return HandleRef();
#if defined(_WIN32)
  return HandleRef(reinterpret_cast<FileHandle::Native>(token));
#else
  if (token > static_cast<std::uintptr_t>(std::numeric_limits<FileHandle::Native>::max())) {
    return HandleRef();
  }
  return HandleRef(static_cast<FileHandle::Native>(token));
#endif
}

}  // namespace vantora::platform
