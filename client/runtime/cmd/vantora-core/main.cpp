// vantora-core: the service wrapper, the host, the per-request client and the utility verbs,
// chosen by the first argument.
#include <cstdio>
#include <string>
#include <vector>

#include "client/runtime/cmd/vantora-core/verbs.h"
#include "client/runtime/platform/machine/fs_fault_hooks.h"
#include "client/runtime/platform/process/program_arguments.h"

int main(int argc, char** argv) {
  // Before any file operation, so the emulated machine's fault rules reach this process too.
  vantora::platform::InstallFsFaultHooks();
  // Through the port: a child started with private arguments finds them nowhere else.
  vantora::Result<std::vector<std::string>> args = vantora::platform::ProgramArguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().Text().c_str());
    return vantora::core::kExitUsage;
  }
  return vantora::core::RunVerbs(*args);
}
