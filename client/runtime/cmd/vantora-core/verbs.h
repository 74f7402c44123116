// The entry point's verb table: the first argument names the behaviour, each verb takes a fixed
// number of further arguments (two take any number), and anything else is a usage error that
// prints nothing. The program answers `--request` itself; every other verb runs in the verb
// module (verb_module.h), which is loaded only for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantora::core {

inline constexpr int kExitUsage = 2;

// Dispatches `args` (args[0] is the program's own path) and returns the process exit code.
int RunVerbs(const std::vector<std::string>& args);

// The names of the verbs in the table. The verb module serves every one of them (`--request`
// for the local profile methods only).
std::vector<std::string_view> VerbNames();

}  // namespace vantora::core
