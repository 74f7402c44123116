#include "client/runtime/cmd/vantora-core/verb_module.h"

#include <unistd.h>

#include "client/runtime/platform/module/program_module.h"

namespace vantora::core {

int RunInVerbModule(const std::vector<std::string>& args) {
  Result<platform::ProgramModule> module =
      platform::ProgramModule::LoadBesideProgram(kVerbModuleName);
  Result<void*> entry = module ? module->Function(kVerbModuleEntry) : Result<void*>(module.error());
  if (!entry) {
    const std::string line = "vantora-core: " + entry.error().Text() + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return reinterpret_cast<VerbModuleEntry>(*entry)(static_cast<int>(args.size()), argv.data());
}

}  // namespace vantora::core
