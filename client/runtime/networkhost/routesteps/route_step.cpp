// The route step: one route installed and removed through a route mutator.
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/routes/classify.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/networkhost/routesteps/steps.h"

namespace vantora::networkhost::routes {

RouteStep::RouteStep(std::shared_ptr<RouteMutator> mutator, BoundRoute route)
    : mutator_(std::move(mutator)), route_(std::move(route)) {}

std::unique_ptr<RouteStep> NewRouteStep(std::shared_ptr<RouteMutator> mutator, BoundRoute route) {
  return std::make_unique<RouteStep>(std::move(mutator), std::move(route));
}

std::string RouteStep::Name() const { return "route:" + route_.Route.Destination.ToString(); }

Status RouteStep::Prepare(const Context& ctx) {
  if (!mutator_) return Error(kRouteMutatorUnavailable);
  if (Status live = ctx.Check(); !live) return live;
  auto table = mutator_->SnapshotRoutes(ctx);
  if (!table) return table.error();
  // The list holds just this route, so front() below is its verdict. A conflicting route in the
  // table comes back as an error and leaves the step unprepared.
  auto verdicts = ClassifyRouteChanges({route_}, *table);
  if (!verdicts) return verdicts.error();
  keep_ = verdicts->front().Action == kActionKeep;
  // Set last: after a failed first Prepare, Apply and Verify refuse to run and Rollback has
  // nothing to do.
  prepared_ = true;
  return OkStatus();
}

Status RouteStep::Apply(const Context& ctx) {
  if (!prepared_) return Error(kRouteStepNotPrepared);
  // Succeeds without an add because the wanted route was already there; Rollback leaves it alone
  // for the same reason.
  if (keep_) return OkStatus();
  if (Status live = ctx.Check(); !live) return live;
  // Set before the call, since a failed add may still leave a route behind; Rollback then looks at
  // the table instead of assuming that nothing happened.
  attempted_ = true;
  if (Status added = mutator_->AddRoute(ctx, route_); !added) return added;
  added_ = true;
  return OkStatus();
}

Status RouteStep::Verify(const Context& ctx) {
  if (!prepared_) return Error(kRouteStepNotPrepared);
  auto table = mutator_->SnapshotRoutes(ctx);
  if (!table) return table.error();
  const routeIdentity wanted = routeIdentityOf(route_);
  for (const inventory::ExistingRoute& row : *table) {
    // A row with the same key but a GUID that does not match is passed over and the scan goes on,
    // whereas Present stops at such a row with an error.
    if (routeIdentityOfExisting(row) == wanted &&
        inventory::interfaceIdentityMatches(route_.InterfaceID, row.InterfaceID)) {
      return OkStatus();
    }
  }
  return Error(kRoutePostconditionFailed);
}

Result<bool> RouteStep::Present(const Context& ctx) {
  if (Status live = ctx.Check(); !live) return live.error();
  auto table = mutator_->SnapshotRoutes(ctx);
  if (!table) return table.error();
  const routeIdentity wanted = routeIdentityOf(route_);
  for (const inventory::ExistingRoute& row : *table) {
    if (routeIdentityOfExisting(row) != wanted) continue;
    // Neither answer would do here: true would let Rollback delete a route on another adapter, and
    // false would make it record the route as gone.
    if (!inventory::interfaceIdentityMatches(route_.InterfaceID, row.InterfaceID)) {
      return ErrInterfaceIdentityUnavailable;
    }
    return true;
  }
  return false;
}

Status RouteStep::Rollback(const Context& ctx) {
  if (!prepared_ || keep_ || !attempted_ || rolled_back_) return OkStatus();
  auto present = Present(ctx);
  if (!present) return present.error();
  if (!*present) {
    // Nothing was left, also when the add failed before the route appeared.
    rolled_back_ = true;
    return OkStatus();
  }
  // The step cannot tell its own route from one another party created meanwhile.
  if (!added_) return ErrRouteOwnershipUncertain;
  // A failed delete does not end the rollback; its status only shapes the error below, while the
  // second snapshot decides the outcome.
  Status deleted = mutator_->DeleteRoute(ctx, route_);
  auto still = Present(ctx);
  if (!still) {
    return deleted ? Status(still.error()) : Error::Join(deleted.error(), still.error());
  }
  // rolled_back_ stays false, so a later Rollback call looks again and repeats the delete.
  if (*still) {
    const Error unconfirmed(kRouteCleanupUnconfirmed);
    return deleted ? Status(unconfirmed) : Error::Join(deleted.error(), unconfirmed);
  }
  // The route is gone, which is what counts even when the delete reported an error.
  rolled_back_ = true;
  return OkStatus();
}

}  // namespace vantora::networkhost::routes
