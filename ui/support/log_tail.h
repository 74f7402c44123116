// The end of a local log file as the support clients read it: a log has no bound while its
// writer runs, and what matters of it is its newest lines.
#pragma once

#include <QString>
#include <cstddef>
#include <filesystem>

#include "client/runtime/internal/errors/error.h"

namespace vantora::ui::support {

// The local logs are read up to this much of their end; the reports keep far less.
inline constexpr size_t kLogTailBytes = 16 * 1024 * 1024;

// The last `max` bytes of the log at `path` as text, from its first whole line on when the file
// holds more (ill-formed UTF-8 replaced). Opened without following a link; a missing file is
// the read's error with code 2.
Result<QString> ReadLogTail(const std::filesystem::path& path, size_t max = kLogTailBytes);

}  // namespace vantora::ui::support
