// Records, routes and a route table for the recovery tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "client/runtime/networkhost/inventory/route_reader.h"
#include "client/runtime/networkhost/inventory/test_support.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/routes/plan.h"

namespace vantora::networkhost::recovery::testing {

// These two IDs also stand as literal text in the journal test's expected document, so a change
// here must be repeated there.
inline constexpr std::string_view kUplinkID = "11111111-2222-3333-4444-555555555555";
inline constexpr std::string_view kTunnelID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

using inventory::testing::OptAddr;
using inventory::testing::Pfx;

inline routes::BoundRoute Route(std::string_view destination, std::string_view owner, int64_t index,
                                std::string_view interface_id, std::string_view gateway = "") {
  routes::BoundRoute route;
  // Just the inner destination and owner are set. The inner gateway stays absent and is written as
  // "", while the next hop goes into the outer Gateway below.
  route.Route.Destination = Pfx(destination);
  route.Route.Owner = std::string(owner);
  route.InterfaceIndex = index;
  route.InterfaceID = std::string(interface_id);
  route.Gateway = OptAddr(gateway);
  return route;
}

// Takes the interface ID before the gateway, as Route above does; the inventory helper wants them
// the other way round. Both are text, so a swap would compile.
inline inventory::ExistingRoute Row(std::string_view destination, int64_t index,
                                    std::string_view interface_id, std::string_view gateway = "") {
  return inventory::testing::Route(destination, index, gateway, std::string(interface_id));
}

// The managed profile's three routes: the endpoint bypass on the uplink and the two half
// defaults on the tunnel, every checkpoint "planned".
inline RecoveryRecord ProfileRecord(std::string id = "tx-0123456789abcdef0123456789abcdef") {
  RecoveryRecord record;
  record.schema = RecoveryCheckpointSchema;
  record.id = std::move(id);
  record.state = std::string(kStateActive);
  // Seconds, nanoseconds and offset in seconds: 1765731600 is 17:00:00 UTC, and 10800 seconds are
  // three hours, which gives 20:00:00 local time.
  record.created_at = {1765731600, 500000000, 10800};  // 2025-12-14T20:00:00.5+03:00
  record.routes = {
      Route("203.0.113.5/32", routes::kOwnerEndpointBypass, 7, kUplinkID, "192.168.1.1"),
      Route("0.0.0.0/1", routes::kOwnerTunnel, 12, kTunnelID),
      Route("128.0.0.0/1", routes::kOwnerTunnel, 12, kTunnelID),
  };
  // Checkpoints pair with routes by position. The two tunnel routes share one interface ID, so the
  // ID alone could not tell their checkpoints apart.
  for (const routes::BoundRoute& route : record.routes) {
    record.checkpoints.push_back({route.InterfaceID, std::string(kStagePlanned)});
  }
  return record;
}

// A route table that answers with fixed rows.
class FixedRouteTable : public inventory::RouteSnapshotReader {
 public:
  explicit FixedRouteTable(std::vector<inventory::ExistingRoute> rows) : rows_(std::move(rows)) {}
  Result<std::vector<inventory::ExistingRoute>> SnapshotRoutes(const Context& ctx) override {
    // A finished context gives its error in place of the rows, so tests can also follow the
    // cancelled path. Otherwise the caller gets a copy, and repeated snapshots stay equal.
    if (Status s = ctx.Check(); !s) return s.error();
    return rows_;
  }

 private:
  std::vector<inventory::ExistingRoute> rows_;
};

}  // namespace vantora::networkhost::recovery::testing
