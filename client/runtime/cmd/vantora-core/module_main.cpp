// The verb module's exported entry (verb_module.h). The module keeps its own copy of every
// library it uses, so it installs the emulated machine's file fault hooks into its own file
// operations before it runs the verb. Nothing is thrown across into the program, which has a
// C++ runtime of its own: a fault ends the process here, as an uncaught one always did.
#include <string>
#include <vector>

#include "client/runtime/cmd/vantora-core/module_verbs.h"
#include "client/runtime/logging/recovered.h"
#include "client/runtime/platform/machine/fs_fault_hooks.h"

extern "C" __attribute__((visibility("default"))) int VantoraCoreRunVerb(
    int argc, const char* const* argv) noexcept {
  vantora::platform::InstallFsFaultHooks();
  // Faults caught by guarded calls print their numbered CRITICAL block.
  vantora::logging::InstallFaultReporter();
  return vantora::core::RunModuleVerb(std::vector<std::string>(argv, argv + argc));
}
