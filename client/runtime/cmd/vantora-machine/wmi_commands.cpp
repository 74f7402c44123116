// vantora-machine wmi: the emulated management service's answers to the NRPT call and the
// adapter query.
#include <iostream>
#include <nlohmann/json.hpp>

#include "client/runtime/cmd/vantora-machine/commands.h"
#include "client/runtime/platform/wmi/emulated_table.h"

namespace vantora::platform::machine_tool {

int WmiCommand(const Args& args) {
  if (args.size() == 1 && args[0] == "show") {
    Result<std::string> table = wmi::DumpEmulatedTable();
    if (!table) return Failed(table.error());
    // The dump arrives as finished text, so it is printed as it is and not serialised again.
    std::cout << *table << "\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "seed") {
    std::optional<nlohmann::json> table = ReadJsonArgument(args[1]);
    // An unusable argument ends with status 1 before the emulated table is touched.
    if (!table) return 1;
    Status s = wmi::SeedEmulatedTable(*table);
    return s ? 0 : Failed(s.error());
  }
  if (args.size() == 1 && args[0] == "clear") {
    // Clearing is seeding with an empty object, so it takes the same path as seed and reports
    // failures the same way.
    Status s = wmi::SeedEmulatedTable(nlohmann::json::object());
    return s ? 0 : Failed(s.error());
  }
  return Usage("wmi show | seed FILE|- | clear");
}

}  // namespace vantora::platform::machine_tool
