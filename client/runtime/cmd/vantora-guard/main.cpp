// vantora-guard: the offline crash guard tool an administrator runs while the network service is
// stopped (see entry.h).
#include <string>
#include <vector>

#include "client/runtime/cmd/vantora-guard/entry.h"
#include "client/runtime/logging/recovered.h"
#include "client/runtime/platform/machine/fs_fault_hooks.h"

int main(int argc, char** argv) {
  vantora::logging::InstallFaultReporter();
  // Before any file operation, so the emulated machine's fault rules reach this process too.
  vantora::platform::InstallFsFaultHooks();
  return vantora::guardtool::GuardMain(std::vector<std::string>(argv + 1, argv + argc));
}
