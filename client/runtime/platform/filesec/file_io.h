// Reading, writing and locking an open file through its handle. Errors carry the Windows code of
// the failure and the system's text, so callers can add what they were doing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::platform {

// Writes every byte at the file's position (at its end for an append open).
Status WriteFile(HandleRef file, std::string_view data);

// Up to `max` bytes from `offset`; fewer at the end of the file. The file's position stays.
Result<std::string> ReadFileAt(HandleRef file, uint64_t offset, size_t max);

// Moves the file's position to `offset` bytes from its start.
Status SeekFile(HandleRef file, uint64_t offset);

// Cuts (or grows) the file to `size` bytes.
Status TruncateFile(HandleRef file, uint64_t size);

// Data and metadata reach the disk.
Status FlushFile(HandleRef file);

// Closes `file` and reports whether the system confirmed the close. The handle is given up either
// way: a close the system refused is never tried again.
Status CloseFile(FileHandle& file);

// Removes an empty folder; a link under the name is not followed (and not removed).
Status RemoveEmptyFolder(const std::filesystem::path& path);

// Takes the whole-file lock on this very open, standing for a Windows open that shares nothing:
// true when taken, false at once when another open (in this process or another) holds it.
Result<bool> TryLockOpen(HandleRef file);

}  // namespace vantora::platform
