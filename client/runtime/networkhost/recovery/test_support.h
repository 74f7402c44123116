// Records, routes and a route table for the recovery tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "client/runtime/networkhost/recovery/bound_route.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"

namespace vantora::networkhost::recovery::testing {

inline constexpr std::string_view kUplinkID = "11111111-2222-3333-4444-555555555555";
inline constexpr std::string_view kTunnelID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

inline netaddr::Prefix PrefixOf(std::string_view text) {
  return netaddr::Prefix::Parse(text, {.allow_host_bits = true}).value();
}

inline netaddr::Address AddressOf(std::string_view text) {
  return netaddr::Address::Parse(text, {.allow_zone = true}).value();
}

inline BoundRoute Route(std::string_view destination, std::string_view owner, uint32_t index,
                        std::string_view interface_id, std::string_view gateway = "") {
  BoundRoute route;
  route.route.destination = PrefixOf(destination);
  route.route.owner = std::string(owner);
  route.interface_index = index;
  route.interface_id = std::string(interface_id);
  if (!gateway.empty()) route.gateway = AddressOf(gateway);
  return route;
}

inline ExistingRoute Row(std::string_view destination, uint32_t index,
                         std::string_view interface_id, std::string_view gateway = "") {
  ExistingRoute row;
  row.destination = PrefixOf(destination);
  row.interface_index = index;
  row.interface_id = std::string(interface_id);
  if (!gateway.empty()) row.gateway = AddressOf(gateway);
  return row;
}

// The managed profile's three routes: the endpoint bypass on the uplink and the two half
// defaults on the tunnel, every checkpoint "planned".
inline RecoveryRecord ProfileRecord(std::string id = "tx-0123456789abcdef0123456789abcdef") {
  RecoveryRecord record;
  record.schema = RecoveryCheckpointSchema;
  record.id = std::move(id);
  record.state = std::string(kStateActive);
  record.created_at = {1765731600, 500000000, 10800};  // 2025-12-14T20:00:00.5+03:00
  record.routes = {
      Route("203.0.113.5/32", kOwnerEndpointBypass, 7, kUplinkID, "192.168.1.1"),
      Route("0.0.0.0/1", kOwnerTunnel, 12, kTunnelID),
      Route("128.0.0.0/1", kOwnerTunnel, 12, kTunnelID),
  };
  for (const BoundRoute& route : record.routes) {
    record.checkpoints.push_back({route.interface_id, std::string(kStagePlanned)});
  }
  return record;
}

// A route table that answers with fixed rows.
class FixedRouteTable : public RouteSnapshotReader {
 public:
  explicit FixedRouteTable(std::vector<ExistingRoute> rows) : rows_(std::move(rows)) {}
  Result<std::vector<ExistingRoute>> SnapshotRoutes(const Context& ctx) override {
    if (Status s = ctx.Check(); !s) return s.error();
    return rows_;
  }

 private:
  std::vector<ExistingRoute> rows_;
};

}  // namespace vantora::networkhost::recovery::testing
