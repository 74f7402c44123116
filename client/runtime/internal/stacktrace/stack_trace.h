// Best-effort stack traces of the running thread for fault and crash reports (glibc backtrace).
#pragma once

#include <string>
#include <vector>

namespace vantora::stacktrace {

// Return addresses of the calling thread, innermost first, without the `skip` innermost frames
// (this function's own frame is never included).
std::vector<void*> CaptureStack(int skip = 0);

// One line per frame: "#<n> <function>+<offset> (<module>)" when the symbol is known, else
// "#<n> <module>+<offset>" or the raw address. Lines are separated, not ended, by line feeds.
std::string SymbolizeStack(const std::vector<void*>& frames);

}  // namespace vantora::stacktrace
