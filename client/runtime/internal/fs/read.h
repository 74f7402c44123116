// Bounded reads of whole small files (journals, records, tokens) without following links.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/native_handle.h"

namespace vantora::fs {

struct CappedRead {
  // At most max + 1 bytes: the file's content, or its first max + 1 bytes when too large.
  std::string data;
  // The file holds more than `max` bytes.
  bool too_large = false;
};

// Opens the file without following a final link, refuses anything but a regular file (code 5),
// reads at most max + 1 bytes and closes it. A missing file gives code 2.
Result<CappedRead> ReadCapped(const std::filesystem::path& path, size_t max);

struct TailRead {
  // The file's last `max` bytes (all of it when it is no larger).
  std::string data;
  // Bytes before `data` were left out: its first line may be cut.
  bool cut = false;
};

// Opens the file as ReadCapped does and reads its last `max` bytes (a log that grows meanwhile
// gives its end as it was when the read began, or a little later).
Result<TailRead> ReadTail(const std::filesystem::path& path, size_t max);

struct Folder;
// The same for one name inside an open folder.
Result<CappedRead> ReadCappedAt(const Folder& dir, const std::filesystem::path& name, size_t max);

struct FileOps;
// ReadCapped through `ops` instead of the table in use: for readers that must stay below the
// hooks installed there (the emulated machine's own tables, which its fault hooks read).
Result<CappedRead> ReadCappedWith(const FileOps& ops, const std::filesystem::path& path,
                                  size_t max);
// Reads at most max + 1 bytes of the open file `file` from where it stands, through `ops`, and
// leaves it open; `path` names it in errors. Anything but a regular file gives code 5.
Result<CappedRead> ReadCappedFrom(const FileOps& ops, NativeHandle file,
                                  const std::filesystem::path& path, size_t max);

}  // namespace vantora::fs
