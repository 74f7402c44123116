/*
 * Implements the file operation table with POSIX calls and holds the one table the process uses.
 * Each Posix function makes its system call and turns a failing errno into an Error, and
 * PosixFileOps gathers them into a table. Open, OpenAt and Ops all reach the same static object
 * through Table(), which ScopedFileOpsOverride swaps out and later puts back. Nothing here locks,
 * so a swap must not overlap with running operations.
 */
#include "client/runtime/internal/fs/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"

namespace vantora::fs {
namespace {

struct OpenFlags {
  int flags;
  mode_t mode;
};

OpenFlags FlagsFor(OpenFor intent) {
  switch (intent) {
    case OpenFor::kRead:
      return {O_RDONLY, 0};
    case OpenFor::kFolder:
      return {O_RDONLY | O_DIRECTORY, 0};
    case OpenFor::kFolderNoLink:
      return {O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0};
    case OpenFor::kReadNoLink:
      // O_NONBLOCK lets the open of a FIFO return without waiting for a writer; reads of regular
      // files are unaffected by it.
      return {O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0};
    case OpenFor::kAppendNoLink:
      return {O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0};
    case OpenFor::kCreateOrOpenPrivate:
      // The mode counts only when the open creates the file, and the umask may clear bits from it.
      // A file that already exists keeps its own permissions.
      return {O_RDWR | O_CREAT | O_NOFOLLOW, 0600};
    case OpenFor::kCreateNewPrivate:
      return {O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600};
  }
  // Reached only by a value outside the enumerators; it opens for reading and creates nothing.
  return {O_RDONLY, 0};
}

Result<NativeHandle> PosixOpen(const Path& path, OpenFor intent) {
  const OpenFlags f = FlagsFor(intent);
  int fd;
  do {
    // Setting O_CLOEXEC in the open itself leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    fd = ::open(path.c_str(), f.flags | O_CLOEXEC, f.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError(errno, "open", path);
  return fd;
}

Result<size_t> PosixRead(NativeHandle fd, std::span<uint8_t> out, const Path& path) {
  // Loops only over interrupted calls. A short read is returned as it is, so callers must read on
  // until they get 0.
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return ErrnoError(errno, "read", path);
  }
}

Status PosixWrite(NativeHandle fd, std::span<const uint8_t> bytes, const Path& path) {
  size_t done = 0;
  // One write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at
  // offset 4 with 6 left. On an error the bytes already written stay in the file. An empty span
  // makes no call at all.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write", path);
    }
    done += static_cast<size_t>(n);
  }
  return OkStatus();
}

Status PosixFlush(NativeHandle fd, const Path& path) {
  if (::fsync(fd) != 0) return ErrnoError(errno, "sync", path);
  return OkStatus();
}

Status PosixSetSharing(NativeHandle fd, FileSharing sharing, const Path& path) {
  const mode_t mode = sharing == FileSharing::kEveryoneReads ? 0644 : 0600;
  // Unlike the mode given to open, fchmod is not reduced by the umask, so the file gets exactly
  // these bits. Working on the descriptor also keeps a rename of the path from redirecting the
  // change.
  if (::fchmod(fd, mode) != 0) return ErrnoError(errno, "chmod", path);
  return OkStatus();
}

Status PosixClose(NativeHandle fd, const Path& path) {
  // Never retried: after EINTR the descriptor is already released on Linux.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoError(errno, "close", path);
  return OkStatus();
}

Status PosixRenameReplace(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError2(errno, "rename", from, to);
  return OkStatus();
}

Status PosixPublishNoReplace(const Path& from, const Path& to) {
  // The kernel checks for the target and renames in one step, so a target created by another
  // process at the last moment is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return ErrnoError2(errno, "rename", from, to);
  }
  return OkStatus();
}

Status PosixLink(const Path& from, const Path& to) {
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, never its target.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    return ErrnoError2(errno, "link", from, to);
  }
  return OkStatus();
}

Status PosixRemove(const Path& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError(errno, "remove", path);
  return OkStatus();
}

Status PosixMkdir(const Path& path, FolderSharing sharing) {
  const mode_t mode = sharing == FolderSharing::kEveryonePassesThrough ? 0711 : 0700;
  if (::mkdir(path.c_str(), mode) != 0) {
    // The last argument selects the code for EEXIST: 183 here, where an exclusive create through
    // open gives 80. MkdirAll depends on recognising this case to accept a folder made by someone
    // else in the meantime.
    return ErrnoError(errno, "mkdir", path, win::ExistsCode::kAlreadyExists);
  }
  return OkStatus();
}

Status PosixDeleteProbe(const Path& path) {
  // O_PATH only locates the name: it needs no read permission on the file and does not wait on a
  // FIFO. Together with O_NOFOLLOW it opens a final symbolic link itself instead of failing.
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "open", path);
  ::close(fd);
  return OkStatus();
}

Result<NativeHandle> PosixOpenAt(const Folder& dir, const Path& name, OpenFor intent) {
  const OpenFlags f = FlagsFor(intent);
  int fd;
  do {
    // The name is resolved from the open handle, so renaming or replacing the folder's path has no
    // effect. It must be a plain name, since openat ignores the handle for an absolute path.
    fd = ::openat(dir.handle, name.c_str(), f.flags | O_CLOEXEC, f.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError(errno, "open", dir.Name(name));
  return fd;
}

Status PosixRenameReplaceAt(const Folder& dir, const Path& from, const Path& to) {
  if (::renameat(dir.handle, from.c_str(), dir.handle, to.c_str()) != 0) {
    return ErrnoError2(errno, "rename", dir.Name(from), dir.Name(to));
  }
  return OkStatus();
}

Status PosixPublishNoReplaceAt(const Folder& dir, const Path& from, const Path& to) {
  if (::renameat2(dir.handle, from.c_str(), dir.handle, to.c_str(), RENAME_NOREPLACE) != 0) {
    return ErrnoError2(errno, "rename", dir.Name(from), dir.Name(to));
  }
  return OkStatus();
}

Status PosixLinkAt(const Folder& dir, const Path& from, const Path& to) {
  if (::linkat(dir.handle, from.c_str(), dir.handle, to.c_str(), 0) != 0) {
    return ErrnoError2(errno, "link", dir.Name(from), dir.Name(to));
  }
  return OkStatus();
}

Status PosixRemoveAt(const Folder& dir, const Path& name) {
  // With flags 0 unlinkat removes files and links but refuses folders.
  if (::unlinkat(dir.handle, name.c_str(), 0) != 0)
    return ErrnoError(errno, "remove", dir.Name(name));
  return OkStatus();
}

Status PosixTruncate(NativeHandle fd, uint64_t size, const Path& path) {
  // off_t is signed, so the range is checked before the cast: with 64 bits, a size of 2^63 would
  // otherwise turn negative.
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return Error::Win(win::kErrorInvalidParameter,
                      "truncate " + path.native() + ": size too large");
  }
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrnoError(errno, "truncate", path);
  return OkStatus();
}

// Built on first use, so code running during static initialisation can already call it. It hands
// out a reference, and a caller that keeps one sees later replacements.
FileOps& Table() {
  static FileOps ops = PosixFileOps();
  return ops;
}

}  // namespace

bool IsPlainName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set, as a plain literal would end before it.
  // "a/b" is refused while "..a" passes.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<NativeHandle> Open(const Path& path, OpenFor intent) { return Table().open(path, intent); }

Result<NativeHandle> OpenAt(const Folder& dir, const Path& name, OpenFor intent) {
  return Table().open_at(dir, name, intent);
}

FileOps PosixFileOps() {
  // Every entry needs an assignment below: an empty std::function throws std::bad_function_call
  // when called.
  FileOps ops;
  ops.open = PosixOpen;
  ops.read = PosixRead;
  ops.write = PosixWrite;
  ops.flush = PosixFlush;
  ops.set_sharing = PosixSetSharing;
  ops.close = PosixClose;
  ops.rename_replace = PosixRenameReplace;
  ops.publish_noreplace = PosixPublishNoReplace;
  ops.link_create_once = PosixLink;
  ops.remove = PosixRemove;
  ops.mkdir = PosixMkdir;
  ops.delete_probe = PosixDeleteProbe;
  ops.open_at = PosixOpenAt;
  ops.rename_replace_at = PosixRenameReplaceAt;
  ops.publish_noreplace_at = PosixPublishNoReplaceAt;
  ops.link_create_once_at = PosixLinkAt;
  ops.remove_at = PosixRemoveAt;
  ops.truncate = PosixTruncate;
  return ops;
}

FileOps& Ops() { return Table(); }

// `ops` is a finished value before the current table is moved out, so a caller may build it from a
// copy of Ops().
ScopedFileOpsOverride::ScopedFileOpsOverride(FileOps ops) : previous_(std::move(Table())) {
  Table() = std::move(ops);
}

// Nested overrides must end in reverse order of creation, as scopes do, or an older table would
// replace one still in use.
ScopedFileOpsOverride::~ScopedFileOpsOverride() { Table() = std::move(previous_); }

}  // namespace vantora::fs
