// Which backend serves the IP helper port: net/backend.json under the machine root.
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/iphelper/iphelper_backend.h"
#include "client/runtime/platform/iphelper/iphelper_netns.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {

namespace netns {

// Returns true for the kernel backend. A missing or null key means the emulated one, but any other
// value is an error, so a misspelt name never falls back silently.
Result<bool> Selected() {
  Result<nlohmann::json> table = ReadTable(MachinePath("net/backend.json"));
  if (!table) return table.error();
  auto it = table->find("backend");
  if (it == table->end() || it->is_null()) return false;
  if (it->is_string() && *it == "emulated") return false;
  if (it->is_string() && *it == "netns") return true;
  return Error::Win(win::kErrorInvalidData, "net/backend.json: unknown backend");
}

}  // namespace netns

namespace iphelper_backend {
namespace {

// Designated initializers must follow the member order of Ops, so a new operation goes in at its
// declared place.
constexpr Ops kNetns = {
    .interfaces = netns::Interfaces,
    .ip_interface = netns::IpInterface,
    .ip_interface_table = netns::IpInterfaceTable,
    .unicast_addresses = netns::UnicastAddresses,
    .delete_unicast = netns::DeleteUnicast,
    .forward_table = netns::ForwardTable,
    .create_route = netns::CreateRoute,
    .delete_route = netns::DeleteRoute,
    .get_route = netns::GetRoute,
    .set_route = netns::SetRoute,
};

}  // namespace

// The selection is read again on each call and not cached here. The kernel table has static
// storage, so the pointer to it stays valid, and a selection error is passed on without choosing a
// table.
Result<const Ops*> Selected() {
  Result<bool> kernel = netns::Selected();
  if (!kernel) return kernel.error();
  return *kernel ? &kNetns : &EmulatedOps();
}

}  // namespace iphelper_backend
}  // namespace vantora::platform
