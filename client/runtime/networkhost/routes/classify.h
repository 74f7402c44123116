// What installing a set of wanted routes would do to the route table: keep a route already
// present exactly as wanted, add a missing one, or refuse because the table holds another route
// to the same destination. Also the rule every wanted route must pass before it is journaled or
// installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/networkhost/inventory/rows.h"
#include "client/runtime/networkhost/routes/bound_route.h"

namespace vantora::networkhost::routes {

using RouteAction = std::string;
inline constexpr std::string_view kActionKeep = "keep";
inline constexpr std::string_view kActionAdd = "add";

struct RouteMutation {
  BoundRoute Route{};
  RouteAction Action{};
  std::optional<inventory::ExistingRoute> Existing{};  // the matching row, only with "keep"

  friend bool operator==(const RouteMutation&, const RouteMutation&) = default;
};

// {"route","action","existing"}, "existing" left out when absent.
vantora::json::Writer RouteMutationJSON(const RouteMutation& mutation);

// What makes two routes the same route; the interface GUID is compared apart.
struct routeIdentity {
  netaddr::Prefix destination{};
  int64_t interfaceIndex = 0;
  std::optional<netaddr::Address> gateway{};  // zone included

  friend bool operator==(const routeIdentity&, const routeIdentity&) = default;
};

routeIdentity routeIdentityOf(const BoundRoute& route);
routeIdentity routeIdentityOfExisting(const inventory::ExistingRoute& row);

// The wanted route rule: an index in range, a masked destination, an empty or canonical GUID,
// no gateway on a tunnel route and at most a unicast gateway of the destination's family on the
// endpoint route. Any failure is ErrRouteSnapshotInvalid.
Status validateBoundRoute(const BoundRoute& route);

// One verdict per wanted route, in their order. Every table row is checked first. Errors:
// ErrRouteSnapshotInvalid, ErrRouteDuplicate, ErrRouteConflict; no verdicts then.
Result<std::vector<RouteMutation>> ClassifyRouteChanges(
    const std::vector<BoundRoute>& desired, const std::vector<inventory::ExistingRoute>& table);

}  // namespace vantora::networkhost::routes
