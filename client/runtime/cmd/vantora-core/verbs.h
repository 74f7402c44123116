// The entry point's verb table: the first argument names the behaviour, each verb takes a fixed
// number of further arguments (two take any number), and anything else is a usage error that
// prints nothing.
#pragma once

#include <string>
#include <vector>

namespace vantora::core {

inline constexpr int kExitUsage = 2;

// Dispatches `args` (args[0] is the program's own path) and returns the process exit code.
int RunVerbs(const std::vector<std::string>& args);

}  // namespace vantora::core
