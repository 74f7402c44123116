// Which backend serves the IP helper port: net/backend.json under the machine root.
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/iphelper/iphelper_netns.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform::netns {

Result<bool> Selected() {
  Result<nlohmann::json> table = ReadTable(MachinePath("net/backend.json"));
  if (!table) return table.error();
  auto it = table->find("backend");
  if (it == table->end() || it->is_null()) return false;
  if (it->is_string() && *it == "emulated") return false;
  if (it->is_string() && *it == "netns") return true;
  return Error::Win(win::kErrorInvalidData, "net/backend.json: unknown backend");
}

}  // namespace vantora::platform::netns
