/*
 * Adds routes that expire and renews them on the system table. Adding and renewing both build a
 * row from the bound route and bind its interface identity before the system call. Adding writes
 * the lifetime into the row, while renewing hands it to RenewLeasedRoute beside a plain row. The
 * factory gives both the same lifetime.
 */
#include "client/runtime/networkhost/session/leased_system_routes.h"

#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/networkhost/session/lease_rules.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::networkhost::session {

Status finiteWindowsRoutes::AddRoute(const Context& ctx, const routes::BoundRoute& route) {
  // Tested first, so a malformed GUID gets the identity error before a row is built.
  if (!inventory::validInterfaceID(route.InterfaceID)) {
    return routes::ErrInterfaceIdentityUnavailable;
  }
  Result<platform::ForwardRow> row = routes::makeWindowsExpiringRouteRow(route, seconds_);
  if (!row) return row.error();
  if (Status s = routes::bindWindowsRouteIdentity(ctx, route, *row); !s) return s;
  return platform::CreateRoute(ctx, *row);
}

Status RenewSystemRoute(const Context& ctx, const routes::BoundRoute& route, uint32_t lifetime) {
  Result<platform::ForwardRow> row = routes::makeWindowsRouteRow(route);
  if (!row) return row.error();
  if (Status s = routes::bindWindowsRouteIdentity(ctx, route, *row); !s) return s;
  return RenewLeasedRoute(ctx, *row, lifetime);
}

std::shared_ptr<LeasedRouteMutator> NewLeasedSystemRouteMutator(uint32_t lifetime,
                                                                Duration interval) {
  return std::make_shared<LeasedRouteMutator>(
      std::make_shared<finiteWindowsRoutes>(lifetime),
      [lifetime](const Context& ctx, const routes::BoundRoute& route) {
        // The lifetime is captured by value, since a reference to the parameter would dangle after
        // the factory returns.
        return RenewSystemRoute(ctx, route, lifetime);
      },
      interval);
}

}  // namespace vantora::networkhost::session
