/*
 * Builds folder chains, removes names and flushes folders. Changes and opens go through the table
 * that Ops() returns, so replaced entries see them, while the checks for what already exists call
 * stat directly. MkdirAll climbs by recursion to an ancestor that exists, then creates the folders
 * on the way back down.
 */
#include "client/runtime/internal/fs/dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/win_codes.h"

namespace vantora::fs {
namespace {

// Folder: true; another kind of file: false; missing: nullopt. Other stat errors are returned.
Result<std::optional<bool>> IsFolder(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<bool>();
    return ErrnoError(errno, "stat", path);
  }
  return std::optional<bool>(S_ISDIR(st.st_mode));
}

Error NotAFolder(const Path& path) { return ErrnoError(ENOTDIR, "mkdir", path); }

}  // namespace

Status MkdirAll(const Path& path, FolderSharing sharing) {
  if (path.empty()) return Error::Win(win::kErrorInvalidParameter, "mkdir: empty path");
  // Trailing separators would make the parent of "a/b/" be "a/b".
  Path clean = path.lexically_normal();
  // Normalising keeps one trailing separator: "a//b/" is "a/b/" here and becomes "a/b". The root
  // has no relative path and stays whole.
  if (clean.has_relative_path() && !clean.has_filename()) clean = clean.parent_path();
  auto kind = IsFolder(clean);
  if (!kind) return kind.error();
  if (kind->has_value()) return **kind ? OkStatus() : Status(NotAFolder(clean));
  Path parent = clean.parent_path();
  // For "a/b" the recursion handles "a", whose empty parent ends it; the root ends it by being its
  // own parent.
  if (!parent.empty() && parent != clean) {
    if (Status s = MkdirAll(parent, sharing); !s) return s;
  }
  Status made = Ops().mkdir(clean, sharing);
  if (made) return OkStatus();
  if (IsAlreadyExists(made.error())) {
    // Made meanwhile by someone else: fine when it is a folder.
    auto again = IsFolder(clean);
    // A dangling link also gets this far: stat finds nothing, mkdir finds the name taken, and the
    // answer is NotAFolder.
    if (again && again->has_value() && **again) return OkStatus();
    return NotAFolder(clean);
  }
  return made;
}

Status RemoveFile(const Path& path, bool missing_ok) {
  Status s = Ops().remove(path);
  if (!s && missing_ok && s.error().HasWinCode(win::kErrorFileNotFound)) return OkStatus();
  return s;
}

Status RemoveFileAt(const Folder& dir, const Path& name, bool missing_ok) {
  Status s = Ops().remove_at(dir, name);
  if (!s && missing_ok && s.error().HasWinCode(win::kErrorFileNotFound)) return OkStatus();
  return s;
}

Status SyncFolder(const Folder& dir) { return Ops().flush(dir.handle, dir.path); }

Status SyncFolder(const Path& folder) {
  FileOps& ops = Ops();
  // The conditional yields a temporary that this reference keeps alive until the function returns.
  // An empty path stands for the working folder.
  const Path& dir = folder.empty() ? Path(".") : folder;
  auto fd = ops.open(dir, OpenFor::kFolder);
  if (!fd) return fd.error();
  Status flushed = ops.flush(*fd, dir);
  // Closed before the flush result is looked at, so a failed flush does not leak the descriptor.
  Status closed = ops.close(*fd, dir);
  if (!flushed) return closed ? flushed : Status(Error::Join(flushed.error(), closed.error()));
  return closed;
}

}  // namespace vantora::fs
