// How this system compares the names of files: Windows paths name the same file whatever the
// letter case of their ASCII letters, and "." and ".." elements and doubled separators are only
// ways of writing a name. Callers compare a path they were given against one they expect (a
// journal's place in the data folder, the program's own image) with the one rule here.
#pragma once

#include <filesystem>

namespace vantora::platform {

// True when `a` and `b`, each cleaned lexically (no file system access: "." and ".." elements
// and doubled separators resolved as text), are the same text ignoring ASCII letter case. A
// trailing separator still counts ("C:/a/" is not "C:/a"). Not a trust decision: ".." is
// resolved as text, so a path that passes through a link can name another file than the one
// it is compared with.
bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vantora::platform
