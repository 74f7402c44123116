#include "testing/protected/child_double_entry.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/fs_fault_hooks.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/process/program_arguments.h"
#include "client/runtime/protected/child_bootstrap.h"
#include "client/runtime/protected/entries.h"
#include "client/runtime/protected/service_assembly.h"
#include "client/runtime/protected/token_publication.h"
#include "testing/host/admitting_listener.h"
#include "testing/protected/prepared_host_double.h"

namespace vantora::protecteddeploy::testing {
namespace {

struct Instructions {
  std::string caller;
  int exit_code = 0;
  // The product's own entry: its runner from the service assembly, not the doubles.
  bool product_runner = false;
};

Instructions Read(const std::string& image) {
  std::ifstream in(image + ".double.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  Instructions out;
  if (doc.is_object()) {
    out.caller = doc.value("caller", "");
    out.exit_code = doc.value("exitCode", 0);
    out.product_runner = doc.value("productRunner", false);
  }
  return out;
}

}  // namespace

int RunProtectedChildDouble(int argc, char** argv) {
  // As the core image's entry does: its file operations pass the machine's fault rules.
  platform::InstallFsFaultHooks();
  // Started with the system environment only: the machine is the one its Windows folder names.
  platform::AdoptMachineRootOfSystemRoot();
  // As the core image's entry does: its arguments reach it privately, through the process port.
  Result<std::vector<std::string>> program = platform::ProgramArguments(argc, argv);
  if (!program || program->empty()) return 2;
  const std::string image = program->front();
  const Instructions told = Read(image);
  BootstrapDoubles doubles;
  std::shared_ptr<ProtectedTokenPublication> publication;
  ChildRunnerMaker make = DoublesRunnerMaker(
      [&](const Context&,
          std::string_view token) -> Result<std::shared_ptr<const ProtectedBootstrapDependencies>> {
        Result<std::filesystem::path> program_data =
            platform::KnownFolder(platform::KnownFolderId::kProgramData);
        if (!program_data) return program_data.error();
        auto made = PrepareServiceProtectedToken(*program_data / "Vantora", token, told.caller);
        if (!made) return made.error();
        publication = std::move(*made);
        auto deps = std::make_shared<ProtectedBootstrapDependencies>(*doubles.Deps(token));
        deps->publish_token = [&](const Context& c) { return publication->Publish(c); };
        deps->revoke_token = [&](const Context& c) { return publication->Revoke(c); };
        return std::shared_ptr<const ProtectedBootstrapDependencies>(deps);
      });
  std::vector<std::string> args(program->begin() + 1, program->end());
  if (told.product_runner) {
    // The product's runner, its control pipe admitting the tests' own clients: they ask from the
    // test's process, as root, which the product's listener refuses as it refuses every program
    // but the service's own signed clients in the caller's session.
    Status ran = RunWindowsV1ChildEntryWith(
        args, [](std::shared_ptr<ProtectedChildHandoff> handoff,
                 std::function<Status(const Context&)> authority,
                 std::function<Status(const Context&, std::string_view, std::string_view)> bind) {
          WindowsV1ServiceAssemblyParts parts = ProductWindowsV1ServiceAssemblyParts();
          parts.listener = [](std::string caller_sid) {
            return host::testing::NewAdmittingPipeListener(std::move(caller_sid));
          };
          return PrepareWindowsV1ServiceChildBootstrapBound(
              std::move(handoff), std::move(authority), std::move(bind), std::move(parts));
        });
    // What failed, for the test to show: the entry itself traces no more than its stage.
    if (!ran) std::ofstream(image + ".double.error") << ran.error().Text() << "\n";
    return ran ? told.exit_code : 1;
  }
  if (!RunWindowsV1ChildEntryWith(args, make)) return 1;
  return told.exit_code;
}

}  // namespace vantora::protecteddeploy::testing
