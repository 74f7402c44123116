// The engine cleanup's debug line: "[<local time to the millisecond>] <message>" to standard
// error and, once the host has named one, appended to the debug log file.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantora::vuru {

// The debug log file's name; the host keeps it in its protected data folder, never in a folder
// other accounts can write (where a planted link could redirect the appends).
inline constexpr std::string_view kVuruDebugLogName = "vuru-debug.log";

// Writes one line; never fails (a file that cannot be opened or written is passed over).
void vuruLogDebug(std::string_view message);

// Where the lines are appended from now on; empty: standard error only. The host names a file
// in its protected data folder: the file is opened without following links, created private to
// the service's account, and closed again after every line.
void SetVuruDebugLogFile(std::filesystem::path file);

}  // namespace vantora::vuru
