// The verb module: the part of vantora-core that holds the host assembly, the service wrapper,
// the profile library and the other subsystems. The program loads it from its own folder only
// for a verb that needs it, so a host request starts without any of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantora::core {

// The module's file in the program's folder, without the platform's suffix.
inline constexpr std::string_view kVerbModuleName = "vantora-core-verbs";

// The module's one exported function: runs the verb in argv (argv[0] is the program's path) and
// returns the process exit code.
inline constexpr char kVerbModuleEntry[] = "VantoraCoreRunVerb";
using VerbModuleEntry = int (*)(int argc, const char* const* argv);

// Runs `args` in the module and returns its exit code. When the module cannot be loaded, writes
// one line saying why to standard error and returns 1.
int RunInVerbModule(const std::vector<std::string>& args);

}  // namespace vantora::core
