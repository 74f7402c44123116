/*
 * Builds a tunnel's route plan from an endpoint, a tunnel prefix and the prefixes to steer, and
 * checks a finished plan again before it is bound. Both functions share the same tests for a
 * usable endpoint and tunnel, and both derive the endpoint's host route with HostPrefix, so they
 * agree on what the first route must be. The second check trusts nothing from the first, because a
 * plan is a plain struct that can be changed in between.
 */
#include "client/runtime/networkhost/routes/plan.h"

#include <set>

#include "client/runtime/networkhost/inventory/addresses.h"
#include "client/runtime/networkhost/routes/errors.h"

namespace vantora::networkhost::routes {
namespace {

using inventory::HostPrefix;
using inventory::UsableGateway;

// Set, neither unspecified nor multicast: an address traffic can be sent to.
bool UsableEndpoint(const std::optional<netaddr::Address>& endpoint) {
  return endpoint && UsableGateway(*endpoint);
}

bool UsableTunnel(const std::optional<netaddr::Prefix>& tunnel) {
  return tunnel && tunnel->bits() != 0 && !tunnel->address().IsUnspecified();
}

}  // namespace

Result<RoutePlan> BuildRoutePlan(const std::optional<netaddr::Address>& endpoint,
                                 const std::optional<netaddr::Prefix>& tunnel,
                                 const std::vector<netaddr::Prefix>& tunnel_routes) {
  if (!UsableEndpoint(endpoint)) return ErrEndpointUnspecified;
  if (!UsableTunnel(tunnel)) return ErrTunnelPrefixInvalid;
  if (tunnel->family() != endpoint->family()) return ErrTunnelFamilyMismatch;

  RoutePlan plan;
  plan.Endpoint = endpoint;
  plan.Tunnel = tunnel->Masked();
  // The host route carries no zone: endpoint fe80::1%5 gives fe80::1/128, while plan.Endpoint
  // keeps the zone.
  const netaddr::Prefix endpoint_route = HostPrefix(*endpoint);
  plan.Routes.push_back({.Destination = endpoint_route, .Owner = RouteOwner(kOwnerEndpointBypass)});
  // Starting with the endpoint route means a request to steer that same host into the tunnel is
  // dropped as a repeat, and the bypass stays.
  std::set<netaddr::Prefix> seen = {endpoint_route};
  for (const netaddr::Prefix& route : tunnel_routes) {
    if (route.family() != endpoint->family()) return ErrTunnelFamilyMismatch;
    const netaddr::Prefix masked = route.Masked();
    if (!seen.insert(masked).second) continue;
    plan.Routes.push_back({.Destination = masked, .Owner = RouteOwner(kOwnerTunnel)});
  }
  return plan;
}

Status validateRoutePlanForBinding(const RoutePlan& plan) {
  if (!UsableEndpoint(plan.Endpoint) || !UsableTunnel(plan.Tunnel) ||
      plan.Tunnel->family() != plan.Endpoint->family() || plan.Routes.empty()) {
    return ErrRoutePlanInvalid;
  }
  const netaddr::Prefix endpoint_route = HostPrefix(*plan.Endpoint);
  int bypass_routes = 0;
  for (size_t i = 0; i < plan.Routes.size(); ++i) {
    const RouteSpec& route = plan.Routes[i];
    if (!route.Destination.IsMasked() || !route.InterfaceName.empty() ||
        route.InterfaceIndex != 0 || route.Gateway) {
      return ErrRoutePlanInvalid;
    }
    if (route.Owner == kOwnerTunnel) {
      if (route.Destination.family() != plan.Tunnel->family()) return ErrTunnelFamilyMismatch;
    } else if (route.Owner == kOwnerEndpointBypass) {
      // A bypass route is accepted only at index 0, so the counter can never pass 1. The final
      // test therefore catches a plan that has none.
      if (i != 0 || route.Destination != endpoint_route) return ErrRoutePlanInvalid;
      ++bypass_routes;
    } else {
      return ErrRoutePlanInvalid;
    }
  }
  return bypass_routes == 1 ? OkStatus() : ErrRoutePlanInvalid;
}

}  // namespace vantora::networkhost::routes
