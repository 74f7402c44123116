/*
 * Decides, without touching the system, how wanted routes relate to a snapshot of the route table.
 * The table rows are validated first, then each wanted route is validated, compared with the
 * wanted routes before it and looked up in the table. The lookup ends in keep, add or a conflict.
 * The first error ends the whole classification, so a caller never gets a partial list.
 */
#include "client/runtime/networkhost/routes/classify.h"

#include "client/runtime/networkhost/inventory/addresses.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/routes/errors.h"

namespace vantora::networkhost::routes {

using inventory::ExistingRoute;

vantora::json::Writer RouteMutationJSON(const RouteMutation& mutation) {
  vantora::json::Writer w;
  w.Field("route", BoundRouteJSON(mutation.Route)).Field("action", mutation.Action);
  if (mutation.Existing) w.Field("existing", inventory::ExistingRouteJSON(*mutation.Existing));
  return w;
}

// Takes the index and gateway the route was bound to, not the fields of the same name in the inner
// RouteSpec, which a plan leaves unset.
routeIdentity routeIdentityOf(const BoundRoute& route) {
  return {route.Route.Destination, route.InterfaceIndex, route.Gateway};
}

routeIdentity routeIdentityOfExisting(const ExistingRoute& row) {
  return {row.Destination, row.InterfaceIndex, row.Gateway};
}

Status validateBoundRoute(const BoundRoute& route) {
  if (!inventory::validInterfaceIndex(route.InterfaceIndex)) return ErrRouteSnapshotInvalid;
  if (!route.Route.Destination.IsMasked()) return ErrRouteSnapshotInvalid;
  // The GUID is normalized before the check, so it is judged by its canonical spelling.
  if (!route.InterfaceID.empty() &&
      !inventory::validInterfaceID(inventory::normalizeInterfaceID(route.InterfaceID))) {
    return ErrRouteSnapshotInvalid;
  }
  if (route.Route.Owner == kOwnerTunnel) {
    if (route.Gateway) return ErrRouteSnapshotInvalid;
  } else if (route.Route.Owner == kOwnerEndpointBypass) {
    if (route.Gateway && (!inventory::UsableGateway(*route.Gateway) ||
                          route.Gateway->family() != route.Route.Destination.family())) {
      return ErrRouteSnapshotInvalid;
    }
  } else {
    return ErrRouteSnapshotInvalid;
  }
  return OkStatus();
}

Result<std::vector<RouteMutation>> ClassifyRouteChanges(const std::vector<BoundRoute>& desired,
                                                        const std::vector<ExistingRoute>& table) {
  // Runs even when nothing is wanted, so one bad row fails the call whether or not it concerns a
  // wanted route.
  for (const ExistingRoute& row : table) {
    if (Status s = inventory::validateExistingRoute(row); !s) return s.error();
  }
  std::vector<RouteMutation> verdicts;
  verdicts.reserve(desired.size());
  for (size_t i = 0; i < desired.size(); ++i) {
    const BoundRoute& route = desired[i];
    if (Status s = validateBoundRoute(route); !s) return s.error();
    const routeIdentity identity = routeIdentityOf(route);
    // The identity has no GUID in it, so two wanted routes that differ only in GUID count as
    // duplicates.
    for (size_t earlier = 0; earlier < i; ++earlier) {
      if (routeIdentityOf(desired[earlier]) == identity) return ErrRouteDuplicate;
    }
    const ExistingRoute* match = nullptr;
    bool same_destination = false;
    for (const ExistingRoute& row : table) {
      if (row.Destination == route.Route.Destination) same_destination = true;
      if (routeIdentityOfExisting(row) == identity &&
          inventory::interfaceIdentityMatches(route.InterfaceID, row.InterfaceID)) {
        match = &row;
        break;
      }
    }
    if (match != nullptr) {
      verdicts.push_back({.Route = route, .Action = RouteAction(kActionKeep), .Existing = *match});
      continue;
    }
    if (same_destination) return ErrRouteConflict;
    verdicts.push_back({.Route = route, .Action = RouteAction(kActionAdd)});
  }
  return verdicts;
}

}  // namespace vantora::networkhost::routes
