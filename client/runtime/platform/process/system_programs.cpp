/*
 * Builds the command line and environment for a PowerShell script without starting anything.
 */
#include "client/runtime/platform/process/system_programs.h"

#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::platform {

SpawnOptions SystemPowerShell(const std::filesystem::path& system, std::string script,
                              std::map<std::string, std::string> variables,
                              std::vector<std::string> switches) {
  SpawnOptions options;
  options.exe = system / "WindowsPowerShell" / "v1.0" / ExecutableName("powershell.exe");
  options.argv = {options.exe.string()};
  for (std::string& with : switches) options.argv.push_back(std::move(with));
  // PowerShell takes what follows -Command as the script, so the switches must come before it.
  options.argv.push_back("-Command");
  options.argv.push_back(std::move(script));
  // Replaces a SystemRoot passed by the caller; a folder win/System32 gives win.
  variables["SystemRoot"] = system.parent_path().string();
  for (auto& [name, value] : variables) options.environment_overrides[name] = std::move(value);
  return options;
}

}  // namespace vantora::platform
