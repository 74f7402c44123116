/*
 * Reads the interface table into rows and, for the lab form, labels each row with the presence of
 * its device. SnapshotInterfaces is the base: SnapshotLabInterfaces adds device counts to its
 * result, and InterfaceID searches it. Interfaces and devices are matched by normalized
 * identifier, so both sides must go through normalizeInterfaceID. An error at any step ends the
 * call without a partial result.
 */
#include "client/runtime/networkhost/inventory/snapshot.h"

#include <map>

#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/platform/devices/net_devices.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::networkhost::inventory {
namespace {

// How many devices of the network adapter class carry each canonical identifier.
using DeviceCounts = std::map<std::string, int, std::less<>>;

// Opens the driver key of each listed device and counts the identifier stored there. One device
// with an unreadable or invalid identifier fails the whole count, even if it belongs to no
// interface in the table.
Result<DeviceCounts> CountDevices(const Context& ctx, bool present_only) {
  auto devices = platform::NetDevices(ctx, present_only);
  if (!devices) return devices.error();
  DeviceCounts counts;
  for (const platform::NetDevice& device : *devices) {
    if (Status s = ctx.Check(); !s) return s.error();
    auto key = platform::NetDriverKey::Open(ctx, device);
    if (!key) return Error::Wrap("pnp driver key: ", key.error());
    auto value = key->NetCfgInstanceId(ctx);
    if (!value) return Error::Wrap("pnp interface id: ", value.error());
    std::string id = normalizeInterfaceID(*value);
    if (!validInterfaceID(id)) return ErrInterfaceIdentityUnavailable;
    ++counts[id];
  }
  return counts;
}

// An identifier that no device carries counts as 0.
int CountOf(const DeviceCounts& counts, const std::string& id) {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

Result<std::vector<InterfaceSnapshot>> SnapshotInterfaces(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return s.error();
  auto table = platform::Interfaces(ctx);
  if (!table) return table.error();
  std::vector<InterfaceSnapshot> rows;
  rows.reserve(table->size());
  for (const platform::InterfaceRow& row : *table) {
    if (Status s = ctx.Check(); !s) return s.error();
    std::string id = normalizeInterfaceID(row.guid);
    if (!validInterfaceID(id)) {
      // The index is added to the text so that the bad row can be found, while the error still
      // matches ErrInterfaceIdentityUnavailable.
      return Error::Wrap("", ErrInterfaceIdentityUnavailable,
                         ": index " + std::to_string(row.index) + " has invalid GUID");
    }
    rows.push_back({.Index = row.index,
                    .ID = std::move(id),
                    .Alias = row.alias,
                    .Description = row.description,
                    .Type = row.if_type,
                    .OperStatus = row.oper_status});
  }
  return rows;
}

Result<std::vector<InterfaceSnapshot>> SnapshotLabInterfaces(const Context& ctx) {
  auto rows = SnapshotInterfaces(ctx);
  if (!rows) return rows.error();
  auto known = CountDevices(ctx, /*present_only=*/false);
  if (!known) return known.error();
  // This is a second reading of the device list, so a device that arrives in between may be
  // counted here and not in known.
  auto present = CountDevices(ctx, /*present_only=*/true);
  if (!present) return present.error();
  for (InterfaceSnapshot& row : *rows) {
    // Counts of 1 and 1 give "present", and 1 and 0 give "absent". Counts of 0 and 0, or 2 and 1,
    // give "unknown".
    const int all = CountOf(*known, row.ID);
    const int here = CountOf(*present, row.ID);
    // Only one device of the class may speak for an interface; several (a stale duplicate left
    // by a driver reinstall, say) leave the answer open.
    if (all == 1 && here <= 1) {
      row.PnPState = std::string(here == 1 ? kPnPPresent : kPnPAbsent);
    } else {
      row.PnPState = std::string(kPnPUnknown);
    }
  }
  return rows;
}

Result<std::string> InterfaceID(const Context& ctx, int64_t index) {
  auto rows = SnapshotInterfaces(ctx);
  if (!rows) return rows.error();
  return findInterfaceID(*rows, index);
}

}  // namespace vantora::networkhost::inventory
