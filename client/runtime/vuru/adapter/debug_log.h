// The engine cleanup's debug line: "[<local time to the millisecond>] <message>" to standard
// error and, once the program has named its data folder, appended to the debug log file there.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantora::vuru {

// The debug log file's name. It lives in the service's protected data folder, never in a folder
// other accounts can write, where a name planted as a link would redirect the appends.
inline constexpr std::string_view kVuruDebugLogName = "vuru-debug.log";

// Writes one line; never fails (a file that cannot be opened or written is passed over).
void vuruLogDebug(std::string_view message);

// From now on the lines are also appended to kVuruDebugLogName in the service's data folder
// `folder`. The folder is checked as the service checks its data folder (made when missing) and
// kept open: the file is opened relative to that open folder for every line, never through a
// link, made private to the service's account when missing, and closed again after the line.
// The file is bounded as the host log is (logging::CapLogFileAt with the same limits): cut to its
// tail when the folder is named and whenever a line takes it past the limit.
// An empty path, or a folder that fails the check, leaves the lines on standard error alone.
void SetVuruDebugLogFolder(const std::filesystem::path& folder);

}  // namespace vantora::vuru
