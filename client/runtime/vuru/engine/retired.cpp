/*
 * Judges two table snapshots passed in by the caller and returns the first leftover it finds; it
 * queries nothing and keeps no state. The adapters that vuruRetirementCandidates picks are checked
 * first, for status and routes. A second pass over the routes then catches those whose adapter row
 * has already gone.
 */
#include "client/runtime/vuru/engine/retired.h"

#include <algorithm>
#include <string>

#include "client/runtime/vuru/adapter/backend.h"
#include "client/runtime/vuru/adapter/identity.h"

namespace vantora::vuru {
namespace {

// A route names its interface by LUID, or by index when its LUID is 0.
bool RouteOn(const platform::ForwardRow& route, const platform::InterfaceRow& row) {
  // A LUID that is set decides alone: a route with another LUID but the same index 40 is not on
  // this interface.
  if (route.interface_luid != 0) return route.interface_luid == row.luid;
  // Index 0 matches nothing, so a route with neither LUID nor index is on no interface at all.
  return route.interface_index != 0 && route.interface_index == row.index;
}

std::string RouteText(const platform::ForwardRow& route) {
  return route.destination.ToString() + " on luid " + std::to_string(route.interface_luid) +
         " index " + std::to_string(route.interface_index);
}

}  // namespace

Status vuruRetiredResourcesAbsent(std::string_view owner_name, uint64_t owner_luid,
                                  bool owns_marker,
                                  const std::vector<platform::InterfaceRow>& interfaces,
                                  const std::vector<platform::ForwardRow>& routes) {
  Result<std::vector<platform::InterfaceRow>> candidates =
      vuruRetirementCandidates(interfaces, owner_name);
  if (!candidates) return candidates.error();
  for (const platform::InterfaceRow& row : *candidates) {
    if (!vuruAdapterDown(row)) {
      return Error::WithText(
          "vuru_adapter_not_down",
          "vuru_adapter_not_down: " + row.alias + " has status " + std::to_string(row.oper_status));
    }
    for (const platform::ForwardRow& route : routes) {
      if (RouteOn(route, row)) {
        return Error::WithText("vuru_routes_remain", "vuru_routes_remain: " + RouteText(route));
      }
    }
  }
  for (const platform::ForwardRow& route : routes) {
    // Needs no interface row, so it still finds a route after its adapter has left the table.
    if (owner_luid != 0 && route.interface_luid == owner_luid) {
      return Error::WithText("vuru_routes_remain", "vuru_routes_remain: " + RouteText(route));
    }
    if (owns_marker && owner_luid == 0) {
      // With no LUID to compare, the only sign of a leftover is a route that no listed interface
      // accounts for.
      const bool known = std::ranges::any_of(
          interfaces, [&](const platform::InterfaceRow& row) { return RouteOn(route, row); });
      if (!known) {
        return Error::WithText("vuru_orphan_route_unknown",
                               "vuru_orphan_route_unknown: " + RouteText(route));
      }
    }
  }
  return OkStatus();
}

}  // namespace vantora::vuru
