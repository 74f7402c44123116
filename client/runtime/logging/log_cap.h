// The cap that keeps append-only log files from growing without bound: a file over the limit
// is cut to its tail, in place, behind a marker line that says how much was dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"

namespace vantora::logging {

inline constexpr int64_t kLogCapMaxBytes = 1048576;
inline constexpr int64_t kLogCapKeepBytes = 262144;

// The path names something other than a regular file (a symbolic link, a folder, a device).
inline constexpr std::string_view kLogNotRegularFile = "log_not_regular_file";

// Beside the log while a cut is under way: "<log name>.cut".
inline constexpr std::string_view kLogCutSuffix = ".cut";

// When the file at `path` is larger than `max_bytes`, cuts it to
//   "[YYYY-MM-DD HH:MM:SS.mmm] [... truncated <offset> earlier log bytes ...]\n" + tail
// where the tail is everything from offset = size - keep_bytes (not below 0), minus a partial
// first line when the tail holds a line feed before its last byte; the time is local.
// A missing file is not an error. The cut is made in place on the open file, so the log keeps
// its owner, mode and ACL, and a writer holding it open in append mode goes on writing at its
// new end. Before the file is truncated, the new content is written to the side file
// "<log>.cut" (created exclusively, owner-only, no link followed) and it is removed once the cut
// is complete; a side file left by a cut that failed after the truncation is restored into the
// log by the next call before anything else. A symbolic link is refused (code 1920), anything
// else that is not a regular file with kLogNotRegularFile. Takes no lock: callers run it while
// nobody else writes the file, or only appends to it.
Status CapLogFile(const std::filesystem::path& path, int64_t max_bytes, int64_t keep_bytes);

// The same for the file `name` inside the open folder `dir`, which is not walked by path again.
Status CapLogFileAt(const fs::Folder& dir, const std::filesystem::path& name, int64_t max_bytes,
                    int64_t keep_bytes);

}  // namespace vantora::logging
