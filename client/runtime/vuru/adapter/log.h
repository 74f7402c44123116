// The debug line of the engine and its cleanup steps: local time to the millisecond and the
// message, on standard error and appended to the debug log file when one is set.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"

namespace vantora::vuru {

// The debug log file's name; the host keeps it in its protected data folder, never in a folder
// other accounts can write (where a planted link could redirect the appends).
inline constexpr std::string_view kVuruDebugLogName = "vuru-debug.log";

// "[2026-03-01 14:05:09.042] <message>\n" in local time.
std::string vuruDebugLine(WallTime now, std::string_view message);

// Sets the file the lines are appended to (empty: standard error only). The file is opened
// without following links, created owner-only when missing, and closed after each line.
void SetVuruDebugLogFile(std::filesystem::path path);

// Writes one line; never fails (a line that cannot be written is dropped).
void vuruLogDebug(std::string_view message);

}  // namespace vantora::vuru
