// The system's own programs as spawn options: each is taken from the system folder the caller
// names (platform::SystemFolder), never found through the search path or a variable of the
// environment.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/runtime/platform/process/spawn.h"

namespace vantora::platform {

// Windows PowerShell from `system` (WindowsPowerShell\v1.0 in it) started with `switches` and
// running `script`, with SystemRoot set from the same folder and the script's own `variables`.
// Values reach the script only through those variables, never spliced into it.
SpawnOptions SystemPowerShell(
    const std::filesystem::path& system, std::string script,
    std::map<std::string, std::string> variables,
    std::vector<std::string> switches = {"-NoLogo", "-NoProfile", "-NonInteractive"});

}  // namespace vantora::platform
