#include "client/runtime/internal/fs/read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/win_codes.h"

namespace vantora::fs {

namespace {

Result<CappedRead> ReadOpened(const FileOps& ops, Result<NativeHandle> fd, const Path& path,
                              size_t max) {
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

Result<TailRead> ReadTail(const Path& path, size_t max) {
  FileOps& ops = Ops();
  Result<NativeHandle> fd = ops.open(path, OpenFor::kReadNoLink);
  if (!fd) return fd.error();
  struct stat st;
  if (::fstat(*fd, &st) != 0) {
    Error error = ErrnoError(errno, "stat", path);
    (void)ops.close(*fd, path);
    return error;
  }
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  const off_t from = size > max ? static_cast<off_t>(size - max) : 0;
  if (from > 0 && ::lseek(*fd, from, SEEK_SET) != from) {
    Error error = ErrnoError(errno, "seek", path);
    (void)ops.close(*fd, path);
    return error;
  }
  Result<CappedRead> read = ReadOpened(ops, fd, path, max);
  if (!read) return read.error();
  TailRead out{std::move(read->data), from > 0};
  // The file grew while it was read: its newest bytes are the ones kept.
  if (out.data.size() > max) {
    out.data.erase(0, out.data.size() - max);
    out.cut = true;
  }
  return out;
}

Result<CappedRead> ReadCappedAt(const Folder& dir, const Path& name, size_t max) {
  FileOps& ops = Ops();
  return ReadOpened(ops, ops.open_at(dir, name, OpenFor::kReadNoLink), dir.Name(name), max);
}

Result<CappedRead> ReadCappedWith(const FileOps& ops, const Path& path, size_t max) {
  return ReadOpened(ops, ops.open(path, OpenFor::kReadNoLink), path, max);
}

Result<CappedRead> ReadCappedFrom(const FileOps& ops, NativeHandle fd, const Path& path,
                                  size_t max) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) {
    return Error::Win(win::kErrorAccessDenied, "open " + path.native() + ": not a regular file");
  }
  const size_t limit = max == std::numeric_limits<size_t>::max() ? max : max + 1;
  CappedRead out;
  // The first read asks for the size fstat gives and one byte more (to see the end); later ones
  // grow as the file delivers, so a wrong size cannot make us allocate the cap. The buffer is
  // never zero-filled: reads fill what they return and the rest is cut off.
  constexpr size_t kMinChunk = 512;
  constexpr size_t kMaxChunk = 64 * 1024;
  const size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : kMinChunk;
  size_t chunk = std::clamp(expected, kMinChunk, kMaxChunk);
  while (out.data.size() < limit) {
    const size_t want = std::min(chunk, limit - out.data.size());
    const size_t old = out.data.size();
    Result<size_t> n = size_t{0};
    out.data.resize_and_overwrite(old + want, [&](char* data, size_t) {
      n = ops.read(fd, std::span<uint8_t>(reinterpret_cast<uint8_t*>(data) + old, want), path);
      return old + (n ? std::min(*n, want) : 0);
    });
    if (!n) return n.error();
    if (*n == 0) break;
    chunk = std::min(chunk * 2, kMaxChunk);
  }
  out.too_large = out.data.size() > max;
  return out;
}

}  // namespace vantora::fs
