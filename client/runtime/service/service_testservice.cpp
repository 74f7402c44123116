// A service program for the service tests, standing in for "vantora-core --service": the real
// service wrapper, with the host child replaced by vantora_service_testchild from the same
// folder (or by the program VANTORA_TEST_HOST_CHILD names). Any other argument exits 2.
#include <cstdlib>
#include <string>

#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/service/service_wrapper.h"

int main(int argc, char** argv) {
  using namespace vantora;
  if (argc != 2 || std::string(argv[1]) != "--service") return 2;
  service::ServiceOptions options;
  auto self = platform::SelfExecutablePath();
  if (!self) return 1;
  const char* child = std::getenv("VANTORA_TEST_HOST_CHILD");
  options.child_executable = child != nullptr && *child != '\0'
                                 ? std::filesystem::path(child)
                                 : self->parent_path() / "vantora_service_testchild";
  return service::RunServiceWrapper(options);
}
