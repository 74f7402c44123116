// Test-only driver: the service parent as a program of its own, so a test can kill it. Over the
// private ProgramData its environment names it launches the child double installed there as the
// core image, with the installed parent's own crash guard baseline and network retirement audit
// (parent_dependencies.h), and says "serving <child pid>" once the start is confirmed and the
// child proven ready, or "failed <stage>" when the start failed. A line "finish" on its standard
// input (or the input's end) then runs the parent's finish with the stop requested; it says
// "finished" or "finish failed <error>" and exits 0 or 1.
//
//   vantora-protected-parent-driver <ProgramData> <Windows folder> <caller SID>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "client/runtime/protected/service_parent.h"
#include "testing/protected/parent_dependencies.h"

namespace vantora::protecteddeploy {
namespace {

// A bound for each of the parent's operations that only a hang reaches (the parent takes none
// further than 90 s ahead).
ScopedContext Live() { return WithTimeout(Context::Background(), std::chrono::seconds(80)); }

int Main(int argc, char** argv) {
  if (argc != 4) {
    std::cout << "usage: vantora-protected-parent-driver <ProgramData> <Windows> <caller>"
              << std::endl;
    return 2;
  }
  const testing::LaunchedParentSetting setting{argv[1], argv[2], argv[3]};
  std::shared_ptr<ProtectedChild> child;
  WindowsV1ParentDependencies d = testing::LaunchedParentDependencies(
      setting, nullptr, [&](std::shared_ptr<ProtectedChild> made) { child = std::move(made); });
  Result<std::shared_ptr<WindowsV1RetirementAudit>> audit =
      testing::InstallMachineChecks(d, setting.Data());
  if (!audit) {
    std::cout << "failed machine_checks " << audit.error().Text() << std::endl;
    return 1;
  }
  Result<std::shared_ptr<WindowsV1Parent>> parent = WindowsV1Parent::Prepare(std::move(d));
  if (!parent) {
    std::cout << "failed prepare " << parent.error().Text() << std::endl;
    return 1;
  }
  {
    ScopedContext live = Live();
    Status started = (*parent)->Start(live.ctx);
    if (started) started = (*parent)->VerifyReady(live.ctx);
    if (!started || !child) {
      std::cout << "failed " << (*parent)->StartupStage() << std::endl;
      return 1;
    }
  }
  std::cout << "serving " << child->Pid() << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "finish") {
  }
  ScopedContext live = Live();
  Status finished = (*parent)->Finish(live.ctx, /*stop_requested=*/true);
  if (!finished) {
    std::cout << "finish failed " << finished.error().Text() << std::endl;
    return 1;
  }
  std::cout << "finished" << std::endl;
  return 0;
}

}  // namespace
}  // namespace vantora::protecteddeploy

int main(int argc, char** argv) { return vantora::protecteddeploy::Main(argc, argv); }
