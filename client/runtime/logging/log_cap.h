// The cap that keeps append-only log files from growing without bound: a file over the limit
// is cut to its tail, behind a marker line that says how much was dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::logging {

inline constexpr int64_t kLogCapMaxBytes = 1048576;
inline constexpr int64_t kLogCapKeepBytes = 262144;

// The path names something other than a regular file (a symbolic link, a folder, a device).
inline constexpr std::string_view kLogNotRegularFile = "log_not_regular_file";

// When the file at `path` is larger than `max_bytes`, replaces it by
//   "[YYYY-MM-DD HH:MM:SS.mmm] [... truncated <offset> earlier log bytes ...]\n" + tail
// where the tail is everything from offset = size - keep_bytes (not below 0), minus a partial
// first line when the tail holds a line feed before its last byte; the time is local.
// A missing file is not an error. The new content is written to a temporary file in the same
// folder and renamed over the log, so a failure at any step leaves the old log whole; the log
// keeps its permission bits. A symbolic link over the limit is refused rather than replaced
// (code 1920), anything else that is not a regular file with kLogNotRegularFile. Takes no lock:
// callers run it while nobody else writes the file.
Status CapLogFile(const std::filesystem::path& path, int64_t max_bytes, int64_t keep_bytes);

}  // namespace vantora::logging
