// vantora-core: the service wrapper, the host, the per-request client and the utility verbs,
// chosen by the first argument.
#include <string>
#include <vector>

#include "client/runtime/cmd/vantora-core/verbs.h"
#include "client/runtime/platform/machine/fs_fault_hooks.h"

int main(int argc, char** argv) {
  // Before any file operation, so the emulated machine's fault rules reach this process too.
  vantora::platform::InstallFsFaultHooks();
  return vantora::core::RunVerbs(std::vector<std::string>(argv, argv + argc));
}
