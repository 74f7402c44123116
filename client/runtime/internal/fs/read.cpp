#include "client/runtime/internal/fs/read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <span>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/win_codes.h"

namespace vantora::fs {

namespace {

// O_NONBLOCK keeps a planted FIFO from blocking the open; it does not affect regular files.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;

Result<CappedRead> ReadOpened(const FileOps& ops, Result<int> fd, const Path& path, size_t max) {
  if (!fd) return fd.error();
  Result<CappedRead> read = ReadCappedFrom(ops, *fd, path, max);
  // A close error on a descriptor that was only read loses nothing.
  (void)ops.close(*fd, path);
  return read;
}

}  // namespace

Result<CappedRead> ReadCapped(const Path& path, size_t max) {
  return ReadCappedWith(Ops(), path, max);
}

Result<CappedRead> ReadCappedAt(const Folder& dir, const Path& name, size_t max) {
  FileOps& ops = Ops();
  return ReadOpened(ops, ops.open_at(dir, name, kReadFlags, 0), dir.Name(name), max);
}

Result<CappedRead> ReadCappedWith(const FileOps& ops, const Path& path, size_t max) {
  return ReadOpened(ops, ops.open(path, kReadFlags, 0), path, max);
}

Result<CappedRead> ReadCappedFrom(const FileOps& ops, int fd, const Path& path, size_t max) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) {
    return Error::Win(win::kErrorAccessDenied, "open " + path.native() + ": not a regular file");
  }
  const size_t limit = max == std::numeric_limits<size_t>::max() ? max : max + 1;
  CappedRead out;
  // Grow as the file delivers, so a wrong size in fstat cannot make us allocate the cap.
  size_t chunk = 64 * 1024;
  while (out.data.size() < limit) {
    size_t want = std::min(chunk, limit - out.data.size());
    size_t old = out.data.size();
    out.data.resize(old + want);
    auto n = ops.read(
        fd, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data.data()) + old, want), path);
    if (!n) return n.error();
    out.data.resize(old + *n);
    if (*n == 0) break;
  }
  out.too_large = out.data.size() > max;
  return out;
}

}  // namespace vantora::fs
