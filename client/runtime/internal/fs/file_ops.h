// The table of primitive file operations that every durable write and journal read goes
// through. POSIX by default; tests and the machine emulation's fault injection replace entries
// (a rename failing with a sharing violation, a failing flush) without touching callers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::fs {

using Path = std::filesystem::path;

// Stable operation ids, one per entry, for fault rules and logs.
inline constexpr std::string_view kOpOpen = "fs.open";
inline constexpr std::string_view kOpRead = "fs.read";
inline constexpr std::string_view kOpWrite = "fs.write";
inline constexpr std::string_view kOpFlush = "fs.flush";
inline constexpr std::string_view kOpChmod = "fs.chmod";
inline constexpr std::string_view kOpClose = "fs.close";
inline constexpr std::string_view kOpRenameReplace = "fs.rename_replace";
inline constexpr std::string_view kOpPublishNoReplace = "fs.publish_noreplace";
inline constexpr std::string_view kOpLinkCreateOnce = "fs.link_create_once";
inline constexpr std::string_view kOpRemove = "fs.remove";
inline constexpr std::string_view kOpMkdir = "fs.mkdir";
inline constexpr std::string_view kOpDeleteProbe = "fs.delete_probe";
inline constexpr std::string_view kOpTruncate = "fs.truncate";
// The handle-relative entries (…_at) share the ids of their path forms, and their subject is the
// folder's path joined with the name, so one fault rule catches both forms.

// One name inside a folder: not empty, "." or "..", and holding no "/" or NUL character.
bool IsPlainName(std::string_view name);

// An open folder and the path it was opened from. Handle-relative operations work through `fd`
// alone; `path` only names the files in error texts and fault rules.
struct Folder {
  int fd = -1;
  Path path;

  Path Name(const Path& name) const { return path / name; }
};

// Every entry reports failures as Windows-coded errors (win_codes.h). Operations on an open
// descriptor also receive the path it was opened from, for error texts and fault rules.
struct FileOps {
  // open(2) with the given flags (O_CLOEXEC is always added). EEXIST under O_EXCL gives 80.
  std::function<Result<int>(const Path& path, int flags, mode_t mode)> open;
  // One read of at most out.size() bytes; 0 at end of file.
  std::function<Result<size_t>(int fd, std::span<uint8_t> out, const Path& path)> read;
  // Writes all of `bytes`.
  std::function<Status(int fd, std::span<const uint8_t> bytes, const Path& path)> write;
  // fsync(2): data and metadata reach the disk.
  std::function<Status(int fd, const Path& path)> flush;
  std::function<Status(int fd, mode_t mode, const Path& path)> chmod;
  std::function<Status(int fd, const Path& path)> close;
  // rename(2), replacing an existing target.
  std::function<Status(const Path& from, const Path& to)> rename_replace;
  // renameat2(RENAME_NOREPLACE); an existing target gives 183.
  std::function<Status(const Path& from, const Path& to)> publish_noreplace;
  // link(2) without following `from`; an existing target gives 183.
  std::function<Status(const Path& from, const Path& to)> link_create_once;
  // unlink(2).
  std::function<Status(const Path& path)> remove;
  // mkdir(2) of one folder; an existing one gives 183.
  std::function<Status(const Path& path, mode_t mode)> mkdir;
  // Opens the path for delete access alone and closes it at once. On Linux any name that
  // exists can be unlinked by its folder's owner, so the POSIX entry only checks that the name
  // can be reached without following a final link; the emulation refuses it (5 or 32) while an
  // open denies deletion.
  std::function<Status(const Path& path)> delete_probe;

  // Handle-relative forms: `name` is one plain name inside `dir`; no link is followed through
  // the folder's path, whatever happens to it after it was opened.
  // openat(2) with the given flags (O_CLOEXEC is always added). EEXIST under O_EXCL gives 80.
  std::function<Result<int>(const Folder& dir, const Path& name, int flags, mode_t mode)> open_at;
  // renameat(2) inside the folder, replacing an existing target.
  std::function<Status(const Folder& dir, const Path& from, const Path& to)> rename_replace_at;
  // renameat2(RENAME_NOREPLACE) inside the folder; an existing target gives 183.
  std::function<Status(const Folder& dir, const Path& from, const Path& to)> publish_noreplace_at;
  // linkat(2) inside the folder without following `from`; an existing target gives 183.
  std::function<Status(const Folder& dir, const Path& from, const Path& to)> link_create_once_at;
  // unlinkat(2) of a file name.
  std::function<Status(const Folder& dir, const Path& name)> remove_at;
  // ftruncate(2): the open file cut (or grown) to `size` bytes.
  std::function<Status(int fd, off_t size, const Path& path)> truncate;
};

// The plain POSIX implementation of every entry.
FileOps PosixFileOps();

// What an open is for. Code above the file table names its intent and holds no open(2) flags;
// the flags each intent stands for are chosen here. Every open goes through the table's `open`
// or `open_at` entry, so fault rules see it.
enum class OpenFor {
  kRead,          // reading, following links
  kFolder,        // a folder to work in by handle, following links
  kReadNoLink,    // reading; a final link is refused and a FIFO never holds the open
  kAppendNoLink,  // reading and appending; a final link is refused and a FIFO never holds the open
  // Reading and writing; made owner-only when missing; a final link is refused.
  kCreateOrOpenPrivate,
  // Reading and writing a file made here, owner-only; 80 when the name exists, whatever it is.
  kCreateNewPrivate,
};
Result<int> Open(const Path& path, OpenFor intent);
Result<int> OpenAt(const Folder& dir, const Path& name, OpenFor intent);

// The table in use. Replace entries only while no file operation runs (process start-up, test
// set-up): calls read the entries without a lock.
FileOps& Ops();

// Replaces the whole table for the lifetime of the object and restores the previous one.
// Typical use copies Ops(), wraps one entry and installs the copy.
class ScopedFileOpsOverride {
 public:
  explicit ScopedFileOpsOverride(FileOps ops);
  ~ScopedFileOpsOverride();
  ScopedFileOpsOverride(const ScopedFileOpsOverride&) = delete;
  ScopedFileOpsOverride& operator=(const ScopedFileOpsOverride&) = delete;

 private:
  FileOps previous_;
};

}  // namespace vantora::fs
