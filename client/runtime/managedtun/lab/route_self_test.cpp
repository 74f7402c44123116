/*
 * Adds one route to the lab destination on the loopback interface, verifies it, removes it and
 * confirms from a second snapshot that it is gone. The order is fixed: elevation, snapshot, the
 * loopback interface, a check that the destination is free, then the route step's Prepare, Apply,
 * Verify and Rollback. The first failure ends the run with its code in the report, and from Apply
 * onwards a failure to add or verify also rolls the step back. The helpers for the destination's
 * address, rule and route lookup are also there for other labs.
 */
#include "client/runtime/managedtun/lab/route_self_test.h"

#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/routes/classify.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/networkhost/routesteps/steps.h"
#include "client/runtime/platform/identity/elevation.h"

namespace vantora::managedtun::lab {
namespace {

namespace inventory = networkhost::inventory;
namespace routes = networkhost::routes;

// Dereferences the parse result unchecked, so it is meant for constants known to be valid
// prefixes.
netaddr::Prefix PrefixOf(std::string_view text) { return *netaddr::Prefix::Parse(text); }

// Rolls the step back after a failed add or verify; a failure replaces the report's code, a
// success leaves the earlier one.
void cleanupRouteLab(routes::RouteStep& step, RouteLabReport& report) {
  // Built on the background context so that a cancelled or expired caller cannot stop the removal;
  // the budget bounds it instead.
  ScopedContext removal = WithTimeout(Context::Background(), kRouteLabRemovalBudget);
  Status undone = step.Rollback(removal.ctx);
  if (undone) return;
  report.Error = undone.error().Is(routes::ErrRouteOwnershipUncertain) ? "route_cleanup_uncertain"
                                                                        : "route_cleanup_failed";
}

}  // namespace

// The interface index, destination and error are left out when empty, while success, added and
// removed are written even when false.
json::Writer RouteLabReportJSON(const RouteLabReport& report) {
  json::Writer w;
  w.Field("schema", report.Schema)
      .Field("scope", report.Scope)
      .Field("success", report.Success)
      .FieldOmitEmpty("interfaceIndex", report.Interface)
      .FieldOmitEmpty("destination", report.Destination)
      .Field("added", report.Added)
      .Field("removed", report.Removed)
      .FieldOmitEmpty("error", report.Error);
  return w;
}

std::string labDestinationAt(uint16_t port) {
  return std::string(kLabDestinationAddress) + ":" + std::to_string(port);
}

std::string labDestinationRule(std::string_view proxy) {
  return "IP-CIDR," + std::string(kLabDestination) + "," + std::string(proxy) + ",no-resolve";
}

// Compares whole prefixes: a wider route that merely covers the address does not count as the
// lab's.
bool labDestinationRouted(const std::vector<inventory::ExistingRoute>& table) {
  const netaddr::Prefix destination = PrefixOf(kLabDestination);
  for (const inventory::ExistingRoute& row : table) {
    if (row.Destination == destination) return true;
  }
  return false;
}

RouteLabReport runRouteSelfTestWith(const Context& ctx, const RouteSelfTestParts& parts) {
  RouteLabReport report;
  // Tested before the table is read, so a run without the rights leaves the system untouched.
  if (!parts.elevated) {
    report.Error = "administrator_required";
    return report;
  }
  Result<std::vector<inventory::ExistingRoute>> table = parts.mutator->SnapshotRoutes(ctx);
  if (!table) {
    report.Error = "route_snapshot_failed";
    return report;
  }
  const netaddr::Prefix loopback = PrefixOf(kLoopbackDestination);
  const netaddr::Prefix destination = PrefixOf(kLabDestination);
  // Points into `table`, which has to stay alive and unchanged while it is used. The first
  // matching row decides the interface.
  const inventory::ExistingRoute* loopback_route = nullptr;
  for (const inventory::ExistingRoute& row : *table) {
    if (row.Destination == loopback) {
      loopback_route = &row;
      break;
    }
  }
  if (loopback_route == nullptr || !inventory::validInterfaceIndex(loopback_route->InterfaceIndex)) {
    report.Error = "loopback_interface_missing";
    return report;
  }
  report.Interface = loopback_route->InterfaceIndex;
  // A route to the test's destination that is already there belongs to someone else: the step
  // would keep it, add nothing and could then neither remove it nor prove the test's own gone.
  if (labDestinationRouted(*table)) {
    report.Error = std::string(kLabDestinationOccupied);
    return report;
  }
  const routes::BoundRoute route{
      .Route = {.Destination = destination, .Owner = std::string(routes::kOwnerTunnel)},
      .InterfaceIndex = report.Interface};
  std::unique_ptr<routes::RouteStep> step = routes::NewRouteStep(parts.mutator, route);
  // Apply has not run yet, so a failure here returns without a rollback.
  if (Status prepared = step->Prepare(ctx); !prepared) {
    report.Error = prepared.error().Is(routes::ErrRouteConflict) ? "route_conflict"
                                                                 : "route_prepare_failed";
    return report;
  }
  // The rollback runs even though the add reported failure, in case the route went in all the
  // same. `Added` stays false.
  if (!step->Apply(ctx)) {
    report.Error = "route_add_failed";
    cleanupRouteLab(*step, report);
    return report;
  }
  report.Added = true;
  // After this failure `Added` is true and `Removed` stays false, even if the cleanup succeeds.
  if (!step->Verify(ctx)) {
    report.Error = "route_verify_failed";
    cleanupRouteLab(*step, report);
    return report;
  }
  // One budget covers both the rollback and the snapshot that follows, again independent of the
  // caller's context.
  ScopedContext removal = WithTimeout(Context::Background(), kRouteLabRemovalBudget);
  if (!step->Rollback(removal.ctx)) {
    report.Error = "route_remove_failed";
    return report;
  }
  report.Removed = true;
  Result<std::vector<inventory::ExistingRoute>> after = parts.mutator->SnapshotRoutes(removal.ctx);
  if (!after) {
    report.Error = "route_cleanup_snapshot_failed";
    return report;
  }
  // A successful rollback is not taken as proof. The table is read again and compared by route
  // identity, and a row that still matches leaves `Success` false although `Removed` is already
  // true.
  const routes::routeIdentity mine = routes::routeIdentityOf(route);
  for (const inventory::ExistingRoute& row : *after) {
    if (routes::routeIdentityOfExisting(row) == mine) {
      report.Error = std::string(routes::kRouteCleanupUnconfirmed);
      return report;
    }
  }
  report.Success = report.Added && report.Removed && report.Error.empty();
  return report;
}

RouteLabReport runRouteSelfTest(const Context& ctx) {
  return runRouteSelfTestWith(ctx, {.elevated = platform::IsElevated(),
                                    .mutator = std::make_shared<routes::SystemRouteMutator>()});
}

RouteLabReport RunRouteSelfTest(const Context& ctx) { return runRouteSelfTest(ctx); }

}  // namespace vantora::managedtun::lab
