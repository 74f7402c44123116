// The route binding: which uplink (interface and next hop) the route table uses to reach the
// tunnel server today, paired with the tunnel interface, and the plan bound to both. Pure
// functions of the snapshots the caller took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/networkhost/inventory/rows.h"
#include "client/runtime/networkhost/routes/bound_route.h"
#include "client/runtime/networkhost/routes/plan.h"

namespace vantora::networkhost::routes {

struct RouteBinding {
  int64_t UplinkInterfaceIndex = 0;
  std::string UplinkInterfaceID{};                  // normalised
  std::optional<netaddr::Address> UplinkGateway{};  // absent when the uplink route is on link
  bool UplinkOnLink = false;                        // the chosen uplink route has no gateway
  int64_t TunnelInterfaceIndex = 0;
  std::string TunnelInterfaceID{};  // normalised
};

// Chooses the best route to the plan's endpoint outside the tunnel interface (longest prefix,
// then the smallest metric sum, interface index and gateway text). Every table row is checked
// against the row rule first. Errors: the plan's, ErrInterfaceIdentityUnavailable,
// ErrRouteSnapshotInvalid, ErrRouteUplinkUnavailable.
Result<RouteBinding> ResolveRouteBinding(
    const RoutePlan& plan, const std::vector<inventory::ExistingRoute>& routes,
    const std::vector<inventory::InterfaceSnapshot>& interfaces, int64_t tunnel_index);

// The plan's routes in plan order, the endpoint route on the uplink and the others on the
// tunnel. Errors: the plan's, ErrRouteInterfaceInvalid, ErrRouteGatewayInvalid,
// ErrTunnelFamilyMismatch.
Result<std::vector<BoundRoute>> BindRoutePlan(const RoutePlan& plan, const RouteBinding& binding);

// True when `left` is the better uplink than `right`; the first rule that tells them apart
// decides, and rows equal in all rules are not better than each other.
bool betterUplink(const inventory::ExistingRoute& left, const inventory::ExistingRoute& right);

}  // namespace vantora::networkhost::routes
