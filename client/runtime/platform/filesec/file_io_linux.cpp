#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/filesec/file_io.h"

namespace vantora::platform {
namespace {

Error SystemError(int err) { return Error::Win(win::CodeFromErrno(err), std::strerror(err)); }

}  // namespace

Status WriteFile(HandleRef file, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(file.fd(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno);
    if (n == 0) return SystemError(EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Status CloseFile(FileHandle& file) {
  if (!file.valid()) return OkStatus();
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(file.Release()) != 0 && errno != EINTR) return SystemError(errno);
  return OkStatus();
}

Result<std::string> ReadFileAt(HandleRef file, uint64_t offset, size_t max) {
  // The buffer is not filled first: a reader that allows a large `max` for a small file touches
  // only the pages the file's bytes land in.
  std::string data;
  int failure = 0;
  data.resize_and_overwrite(max, [&](char* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
      const ssize_t n =
          ::pread(file.fd(), buffer + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = errno;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  });
  if (failure != 0) return SystemError(failure);
  return data;
}

Status SeekFile(HandleRef file, uint64_t offset) {
  if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return SystemError(errno);
  return OkStatus();
}

Status TruncateFile(HandleRef file, uint64_t size) {
  if (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) return SystemError(errno);
  return OkStatus();
}

Status FlushFile(HandleRef file) {
  if (::fsync(file.fd()) != 0) return SystemError(errno);
  return OkStatus();
}

Status RemoveEmptyFolder(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return SystemError(errno);
  return OkStatus();
}

Result<bool> TryLockOpen(HandleRef file) {
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return SystemError(errno);
  }
  return true;
}

}  // namespace vantora::platform
