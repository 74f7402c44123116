// The table of primitive file operations that every durable write and journal read goes
// through. POSIX by default; tests and the machine emulation's fault injection replace entries
// (a rename failing with a sharing violation, a failing flush) without touching callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/native_handle.h"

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

// Who besides the owner may reach a file or folder made here. Linux: the permission bits
// (files 0600 or 0644, folders 0700 or 0711); Windows: the entries of the new object's DACL.
enum class FileSharing {
  kOwnerOnly,
  kEveryoneReads,
};
enum class FolderSharing {
  kOwnerOnly,
  // Every account may pass through to a name inside it that it knows; none may list it.
  kEveryonePassesThrough,
};

// An open folder and the path it was opened from. Handle-relative operations work through
// `handle` alone; `path` only names the files in error texts and fault rules.
struct Folder {
  NativeHandle handle = kNoHandle;
  Path path;

  Path Name(const Path& name) const { return path / name; }
};

// What an open is for. Code above the file table names its intent and holds no open(2) flags;
// the flags each intent stands for are chosen by the table. The handle is never inherited by a
// child process.
enum class OpenFor {
  kRead,          // reading, following links
  kFolder,        // a folder to work in by handle, following links
  kFolderNoLink,  // a folder to work in by handle; a final link is refused
  kReadNoLink,    // reading; a final link is refused and a FIFO never holds the open
  kAppendNoLink,  // reading and appending; a final link is refused and a FIFO never holds the open
  // Reading and writing; made owner-only when missing; a final link is refused.
  kCreateOrOpenPrivate,
  // Reading and writing a file made here, owner-only; 80 when the name exists, whatever it is.
  kCreateNewPrivate,
};

// Every entry reports failures as Windows-coded errors (win_codes.h). Operations on an open
// handle also receive the path it was opened from, for error texts and fault rules. A handle an
// entry returns belongs to the caller, who gives it back through `close`.
struct FileOps {
  // Opens the path for `intent`. An existing name under kCreateNewPrivate gives 80.
  std::function<Result<NativeHandle>(const Path& path, OpenFor intent)> open;
  // One read of at most out.size() bytes; 0 at end of file.
  std::function<Result<size_t>(NativeHandle file, std::span<uint8_t> out, const Path& path)> read;
  // Writes all of `bytes`.
  std::function<Status(NativeHandle file, std::span<const uint8_t> bytes, const Path& path)> write;
  // Data and metadata reach the disk (fsync(2)); for a folder, the names in it.
  std::function<Status(NativeHandle file, const Path& path)> flush;
  // Sets who besides the owner may reach the open file.
  std::function<Status(NativeHandle file, FileSharing sharing, const Path& path)> set_sharing;
  // Closes the handle; it is released whatever the outcome.
  std::function<Status(NativeHandle file, const Path& path)> close;
  // rename(2), replacing an existing target.
  std::function<Status(const Path& from, const Path& to)> rename_replace;
  // renameat2(RENAME_NOREPLACE); an existing target gives 183.
  std::function<Status(const Path& from, const Path& to)> publish_noreplace;
  // link(2) without following `from`; an existing target gives 183.
  std::function<Status(const Path& from, const Path& to)> link_create_once;
  // unlink(2).
  std::function<Status(const Path& path)> remove;
  // mkdir(2) of one folder; an existing one gives 183.
  std::function<Status(const Path& path, FolderSharing sharing)> mkdir;
  // Opens the path for delete access alone and closes it at once. On Linux any name that
  // exists can be unlinked by its folder's owner, so the POSIX entry only checks that the name
  // can be reached without following a final link; the emulation refuses it (5 or 32) while an
  // open denies deletion.
  std::function<Status(const Path& path)> delete_probe;

  // Handle-relative forms: `name` is one plain name inside `dir`; no link is followed through
  // the folder's path, whatever happens to it after it was opened.
  // Opens the name for `intent`. An existing name under kCreateNewPrivate gives 80.
  std::function<Result<NativeHandle>(const Folder& dir, const Path& name, OpenFor intent)> open_at;
  // renameat(2) inside the folder, replacing an existing target.
  std::function<Status(const Folder& dir, const Path& from, const Path& to)> rename_replace_at;
  // renameat2(RENAME_NOREPLACE) inside the folder; an existing target gives 183.
  std::function<Status(const Folder& dir, const Path& from, const Path& to)> publish_noreplace_at;
  // linkat(2) inside the folder without following `from`; an existing target gives 183.
  std::function<Status(const Folder& dir, const Path& from, const Path& to)> link_create_once_at;
  // unlinkat(2) of a file name.
  std::function<Status(const Folder& dir, const Path& name)> remove_at;
  // ftruncate(2): the open file cut (or grown) to `size` bytes.
  std::function<Status(NativeHandle file, uint64_t size, const Path& path)> truncate;
};

// The plain POSIX implementation of every entry.
FileOps PosixFileOps();

// The table's `open` and `open_at` entries, so fault rules see every open.
Result<NativeHandle> Open(const Path& path, OpenFor intent);
Result<NativeHandle> OpenAt(const Folder& dir, const Path& name, OpenFor intent);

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
