// Test-only: the protected service as an install folder's "vantora-core.exe" would run it, behind
// the cleared deployment switch. "--service" is the real service wrapper with the product's
// protected mode (the installed parent and its service loop), the native policy acceptance (which
// the product has none of) stood in by one that admits the mode; any other arguments are the
// protected child's entry of the child double, which the parent starts from this same image.
#include <string>
#include <vector>

#include "client/runtime/platform/process/program_arguments.h"
#include "client/runtime/protected/installed_parent.h"
#include "client/runtime/service/service_wrapper.h"
#include "testing/protected/child_double_entry.h"

int main(int argc, char** argv) {
  using namespace vantora;
  const Result<std::vector<std::string>> args = platform::ProgramArguments(argc, argv);
  if (args && args->size() == 2 && (*args)[1] == "--service") {
    service::ServiceOptions options;
    options.protected_service =
        protecteddeploy::WindowsV1ProtectedServiceBranch([] { return OkStatus(); });
    return service::RunServiceWrapper(options);
  }
  return protecteddeploy::testing::RunProtectedChildDouble(argc, argv);
}
