// The handlers of the verb module (verb_module.h): the host, the service wrapper, the self-test,
// the resume verbs, the local profile methods of `--request` and the verbs still pending. The
// program has matched the verb and its argument count before it hands the arguments over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantora::core {

// Runs the verb in `args` (args[0] is the program's path) and returns the process exit code;
// kExitUsage for a verb the module does not serve.
int RunModuleVerb(const std::vector<std::string>& args);

// The verbs the module has handlers for.
std::vector<std::string_view> ModuleVerbNames();

}  // namespace vantora::core
