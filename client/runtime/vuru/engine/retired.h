// The read-only check that an engine's leftovers are gone from one look at the interface and
// route tables: its adapters down and without routes, and no route left on its interface.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::vuru {

// The engine's adapters (every engine adapter for an empty `owner_name`) must be down (2), not
// present (6) or lower layer down (7), else "vuru_adapter_not_down", and carry no route, else
// "vuru_routes_remain"; no route may use `owner_luid` when it is known ("vuru_routes_remain");
// with `owns_marker` and no LUID learned, a route on an interface missing from `interfaces` is
// "vuru_orphan_route_unknown". The candidate rule's own failure is returned as it is.
Status vuruRetiredResourcesAbsent(std::string_view owner_name, uint64_t owner_luid,
                                  bool owns_marker,
                                  const std::vector<platform::InterfaceRow>& interfaces,
                                  const std::vector<platform::ForwardRow>& routes);

}  // namespace vantora::vuru
