/*
 * Finds the path to the tunnel server outside the tunnel and ties a route plan to it.
 * ResolveRouteBinding scans a route snapshot, keeps the best row by betterUplink and returns both
 * interfaces with their looked-up IDs. BindRoutePlan takes such a binding, checks it again because
 * a caller may have built it by hand, and stamps interface and gateway onto the plan's routes. No
 * state is kept between calls.
 */
#include "client/runtime/networkhost/routes/binding.h"

#include "client/runtime/networkhost/inventory/addresses.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/routes/errors.h"

namespace vantora::networkhost::routes {
namespace {

using inventory::ExistingRoute;
using inventory::findInterfaceID;
using inventory::interfaceIdentityMatches;
using inventory::normalizeInterfaceID;
using inventory::validateExistingRoute;
using inventory::validInterfaceID;
using inventory::validInterfaceIndex;

// Both metrics are widened before the addition. 4294967295 + 1 gives 4294967296 here; in 32 bits
// it would wrap to 0 and make the worst route look best.
uint64_t MetricSum(const ExistingRoute& row) {
  return uint64_t{row.Metric} + uint64_t{row.InterfaceMetric};
}

}  // namespace

bool betterUplink(const ExistingRoute& left, const ExistingRoute& right) {
  if (left.Destination.bits() != right.Destination.bits()) {
    return left.Destination.bits() > right.Destination.bits();
  }
  if (MetricSum(left) != MetricSum(right)) return MetricSum(left) < MetricSum(right);
  if (left.InterfaceIndex != right.InterfaceIndex) {
    return left.InterfaceIndex < right.InterfaceIndex;
  }
  // A present gateway sorts before an absent one; present ones by their text, byte by byte.
  if (left.Gateway.has_value() != right.Gateway.has_value()) return left.Gateway.has_value();
  // Both gateways are absent at this point, so the rows tie and neither is better.
  if (!left.Gateway) return false;
  return left.Gateway->ToString() < right.Gateway->ToString();
}

Result<RouteBinding> ResolveRouteBinding(
    const RoutePlan& plan, const std::vector<ExistingRoute>& routes,
    const std::vector<inventory::InterfaceSnapshot>& interfaces, int64_t tunnel_index) {
  if (Status s = validateRoutePlanForBinding(plan); !s) return s.error();
  // Looked up before the scan, so an unknown tunnel index fails even when the table has a good
  // uplink.
  auto tunnel_id = findInterfaceID(interfaces, tunnel_index);
  if (!tunnel_id) return tunnel_id.error();

  // Dereferenced without a test, so this relies on the plan check above to refuse a plan that has
  // no endpoint.
  const netaddr::Address& endpoint = *plan.Endpoint;
  const ExistingRoute* best = nullptr;
  std::string best_id;
  for (const ExistingRoute& row : routes) {
    // Runs before the filter below, so one malformed row fails the whole call even if it could not
    // have been chosen.
    if (Status s = validateExistingRoute(row); !s) return s.error();
    // Tunnel rows are left out because the connection to the server would otherwise be routed into
    // the tunnel it carries. A /32 to the endpoint on the tunnel thus loses to a plain default
    // route elsewhere.
    if (row.InterfaceIndex == tunnel_index || row.Destination.family() != endpoint.family() ||
        !inventory::PrefixContains(row.Destination, endpoint)) {
      continue;
    }
    // Done for each matching row and not just the winner, so a weaker candidate with an unknown or
    // contradictory interface still fails the choice.
    auto row_id = findInterfaceID(interfaces, row.InterfaceIndex);
    if (!row_id) return row_id.error();
    if (!row.InterfaceID.empty() && !interfaceIdentityMatches(row.InterfaceID, *row_id)) {
      return ErrInterfaceIdentityUnavailable;
    }
    // The comparison is strict, so of two equal rows the earlier one stays.
    if (best == nullptr || betterUplink(row, *best)) {
      best = &row;
      best_id = std::move(*row_id);
    }
  }
  if (best == nullptr) return ErrRouteUplinkUnavailable;

  return RouteBinding{
      .UplinkInterfaceIndex = best->InterfaceIndex,
      .UplinkInterfaceID = std::move(best_id),
      .UplinkGateway = best->Gateway,
      .UplinkOnLink = !best->Gateway.has_value(),
      .TunnelInterfaceIndex = tunnel_index,
      .TunnelInterfaceID = std::move(*tunnel_id),
  };
}

Result<std::vector<BoundRoute>> BindRoutePlan(const RoutePlan& plan, const RouteBinding& binding) {
  if (Status s = validateRoutePlanForBinding(plan); !s) return s.error();

  // Normalised first, so that the comparison and the bound routes use one spelling whatever braces
  // or letter case came in.
  const std::string uplink_id = normalizeInterfaceID(binding.UplinkInterfaceID);
  const std::string tunnel_id = normalizeInterfaceID(binding.TunnelInterfaceID);
  if (!validInterfaceIndex(binding.UplinkInterfaceIndex) ||
      !validInterfaceIndex(binding.TunnelInterfaceIndex) ||
      binding.UplinkInterfaceIndex == binding.TunnelInterfaceIndex) {
    return ErrRouteInterfaceInvalid;
  }
  // Two absent IDs would compare equal, so the check applies only when an uplink ID was given.
  if (!binding.UplinkInterfaceID.empty() && uplink_id == tunnel_id) {
    return ErrRouteInterfaceInvalid;
  }
  // Emptiness is judged on the text as given: white space alone is no GUID, not "none".
  if ((!binding.UplinkInterfaceID.empty() && !validInterfaceID(uplink_id)) ||
      (!binding.TunnelInterfaceID.empty() && !validInterfaceID(tunnel_id))) {
    return ErrRouteInterfaceInvalid;
  }

  const std::optional<netaddr::Address>& gateway = binding.UplinkGateway;
  // A missing gateway must be confirmed by the on-link flag; otherwise a lost gateway would pass
  // for a directly reachable network.
  if (!gateway && !binding.UplinkOnLink) return ErrRouteGatewayInvalid;
  if (gateway) {
    if (!inventory::UsableGateway(*gateway)) return ErrRouteGatewayInvalid;
    if (gateway->family() != plan.Endpoint->family()) return ErrTunnelFamilyMismatch;
  }

  std::vector<BoundRoute> bound;
  bound.reserve(plan.Routes.size());
  // Output position i belongs to plan route i. An owner other than the tunnel sends the route to
  // the uplink; tunnel routes get no gateway.
  for (const RouteSpec& route : plan.Routes) {
    if (route.Owner == kOwnerTunnel) {
      bound.push_back({.Route = route,
                       .InterfaceIndex = binding.TunnelInterfaceIndex,
                       .InterfaceID = tunnel_id});
    } else {
      bound.push_back({.Route = route,
                       .InterfaceIndex = binding.UplinkInterfaceIndex,
                       .InterfaceID = uplink_id,
                       .Gateway = gateway});
    }
  }
  return bound;
}

}  // namespace vantora::networkhost::routes
