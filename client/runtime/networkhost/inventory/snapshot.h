// Read-only pictures of the machine's network: its interfaces (with the plug-and-play presence of
// the device behind each), its IP forward table with both metrics, and whether any route could
// carry IPv6 traffic into global unicast space. Each call reads its own copy of the system tables;
// a picture is of one moment and not consistent across tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/inventory/route_reader.h"
#include "client/runtime/networkhost/inventory/rows.h"

namespace vantora::networkhost::inventory {

// Every row of the interface table, in table order, without PnPState. A row whose GUID is not a
// valid identifier fails the whole snapshot ("interface_identity_unavailable: index N has invalid
// GUID"); a table that cannot be read gives the system error as it comes.
Result<std::vector<InterfaceSnapshot>> SnapshotInterfaces(const Context& ctx);

// SnapshotInterfaces with PnPState: "present" or "absent" when exactly one device of the network
// adapter class carries the interface's GUID and at most one present device does, "unknown"
// otherwise.
Result<std::vector<InterfaceSnapshot>> SnapshotLabInterfaces(const Context& ctx);

// The canonical identifier of an interface index, from a fresh SnapshotInterfaces.
Result<std::string> InterfaceID(const Context& ctx, int64_t index);

// The forward table of both families as rows: destination masked and zone-free, the interface's
// identifier (empty when the index is not in the interface table), both metrics. Sorted by
// destination text, interface index, gateway text, metric and protocol text.
Result<std::vector<ExistingRoute>> SnapshotRoutes(const Context& ctx);

// The system's forward table as a RouteSnapshotReader.
class SystemRouteSnapshotReader : public RouteSnapshotReader {
 public:
  Result<std::vector<ExistingRoute>> SnapshotRoutes(const Context& ctx) override;
};

// No error when no route reaches IPv6 global unicast space (2000::/3 in either direction);
// ErrUnmanagedIPv6Egress, ErrRouteSnapshotInvalid or the snapshot's error otherwise.
Status CheckUnmanagedIPv6Egress(const Context& ctx);

}  // namespace vantora::networkhost::inventory
