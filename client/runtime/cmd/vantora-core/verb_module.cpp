/*
 * Loads the verb module, looks up its entry function and calls it with a C-style argument array; a
 * failed load and a failed lookup share one error path.
 */
#include "client/runtime/cmd/vantora-core/verb_module.h"

#include "client/runtime/platform/module/program_module.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::core {

int RunInVerbModule(const std::vector<std::string>& args) {
  Result<platform::ProgramModule> module =
      platform::ProgramModule::LoadBesideProgram(kVerbModuleName);
  Result<void*> entry = module ? module->Function(kVerbModuleEntry) : Result<void*>(module.error());
  if (!entry) {
    const std::string line = "vantora-core: " + entry.error().Text() + "\n";
    // Nothing is left to tell when standard error is gone too.
    (void)platform::WriteAll(platform::StandardError(), line);
    return 1;
  }
  // The pointers borrow from args, which must stay unchanged during the call. The closing null is
  // not counted in argc, as for main.
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return reinterpret_cast<VerbModuleEntry>(*entry)(static_cast<int>(args.size()), argv.data());
}

}  // namespace vantora::core
