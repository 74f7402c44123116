// The route mutator: the one interface every route change of the host goes through, and its
// implementation over the IP helper port, which adds and deletes single forward-table rows tied
// to the interface whose GUID the route names. Route steps and sessions never call the system
// themselves.
#pragma once

#include <cstdint>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/inventory/route_reader.h"
#include "client/runtime/networkhost/inventory/rows.h"
#include "client/runtime/networkhost/routes/bound_route.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::networkhost::routes {

// Adds and deletes single routes and reads the route table. SnapshotRoutes comes from
// RouteSnapshotReader, so a mutator serves callers that only read.
class RouteMutator : public inventory::RouteSnapshotReader {
 public:
  virtual Status AddRoute(const Context& ctx, const BoundRoute& route) = 0;
  virtual Status DeleteRoute(const Context& ctx, const BoundRoute& route) = 0;
};

// The mutator over the system's forward table. Holds no state; one value serves any number of
// callers. A route that already exists (on add) or is gone (on delete) is not treated apart: the
// platform's code comes back wrapped like any other failure.
class SystemRouteMutator : public RouteMutator {
 public:
  // "create route <prefix>: <platform error>" on a refused add; errors of the row and binding
  // unchanged.
  Status AddRoute(const Context& ctx, const BoundRoute& route) override;
  // "delete route <prefix>: <platform error>"; the context's error when it ended during the
  // delete.
  Status DeleteRoute(const Context& ctx, const BoundRoute& route) override;
  // inventory::SnapshotRoutes.
  Result<std::vector<inventory::ExistingRoute>> SnapshotRoutes(const Context& ctx) override;
};

// The forward row of a route: destination, interface index, next hop (the gateway, or the
// unspecified address of the destination's family for an on-link route), metric 1, protocol 3,
// lifetimes and immortality as a fresh row has them. A route that breaks the wanted route rule
// gives ErrRouteSnapshotInvalid; an address that cannot be converted "invalid route address" or
// "invalid IPv6 route zone \"<zone>\"".
Result<platform::ForwardRow> makeWindowsRouteRow(const BoundRoute& route);

// The same row expiring after `lifetime_seconds` (1..3600, else ErrRoutePlanInvalid): both
// lifetimes set, not immortal.
Result<platform::ForwardRow> makeWindowsExpiringRouteRow(const BoundRoute& route,
                                                         uint32_t lifetime_seconds);

// Ties the row to the interface now holding the route's index: that interface must carry the
// same index, a non-zero LUID, a canonical GUID and match the route's GUID (a route without GUID
// matches any), else ErrInterfaceIdentityUnavailable. Then the row is addressed by that LUID
// (index 0). The interface lookup's error comes back unchanged.
Status bindWindowsRouteIdentity(const Context& ctx, const BoundRoute& route,
                                platform::ForwardRow& row);

}  // namespace vantora::networkhost::routes
