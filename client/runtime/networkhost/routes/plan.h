// The route plan of one tunnel: a host route that keeps the tunnel server reachable through the
// uplink, then the prefixes steered into the tunnel. Pure data; nothing here touches the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"

namespace vantora::networkhost::routes {

// Why a route exists (RouteOwner). Kept as text: a route read back from a journal may carry any
// owner, and the rules refuse the ones they do not know.
using RouteOwner = std::string;
inline constexpr std::string_view kOwnerEndpointBypass = "endpoint_bypass";
inline constexpr std::string_view kOwnerTunnel = "tunnel";

struct RouteSpec {
  netaddr::Prefix Destination{};  // masked
  RouteOwner Owner{};
  // Always empty, 0 and absent in a plan; a plan that sets them is refused at binding.
  std::string InterfaceName{};
  int64_t InterfaceIndex = 0;
  std::optional<netaddr::Address> Gateway{};

  friend bool operator==(const RouteSpec&, const RouteSpec&) = default;
};

struct RoutePlan {
  std::optional<netaddr::Address> Endpoint{};  // the tunnel server
  std::optional<netaddr::Prefix> Tunnel{};     // the tunnel interface's own prefix, masked
  // The "endpoint_bypass" route first, then the "tunnel" routes in the order asked, no repeats.
  std::vector<RouteSpec> Routes{};
};

// The plan for `endpoint` through a tunnel on `tunnel`, steering `tunnel_routes` into it.
// Errors: ErrEndpointUnspecified, ErrTunnelPrefixInvalid and ErrTunnelFamilyMismatch. Every
// Prefix value is a valid prefix, so a tunnel route itself cannot be malformed here.
Result<RoutePlan> BuildRoutePlan(const std::optional<netaddr::Address>& endpoint,
                                 const std::optional<netaddr::Prefix>& tunnel,
                                 const std::vector<netaddr::Prefix>& tunnel_routes);

// A plan fit to bind: what BuildRoutePlan makes, and nothing else. ErrRoutePlanInvalid, or
// ErrTunnelFamilyMismatch for a tunnel route of the other family.
Status validateRoutePlanForBinding(const RoutePlan& plan);

}  // namespace vantora::networkhost::routes
