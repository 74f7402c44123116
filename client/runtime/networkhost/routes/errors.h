// The error values of route planning, binding and classification. The row and identity errors
// they also return live with the inventory rows (inventory/errors.h).
#pragma once

#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/inventory/errors.h"

namespace vantora::networkhost::routes {

using inventory::ErrInterfaceIdentityUnavailable;
using inventory::ErrRouteSnapshotInvalid;

inline constexpr std::string_view kEndpointUnspecified = "route_endpoint_unspecified";
inline constexpr std::string_view kTunnelPrefixInvalid = "route_tunnel_prefix_invalid";
inline constexpr std::string_view kTunnelFamilyMismatch = "route_tunnel_family_mismatch";
inline constexpr std::string_view kRoutePlanInvalid = "route_plan_invalid";
inline constexpr std::string_view kRouteUplinkUnavailable = "route_uplink_unavailable";
inline constexpr std::string_view kRouteInterfaceInvalid = "route_interface_invalid";
inline constexpr std::string_view kRouteGatewayInvalid = "route_gateway_invalid";
inline constexpr std::string_view kRouteDuplicate = "route_duplicate";
inline constexpr std::string_view kRouteConflict = "route_conflict";
inline constexpr std::string_view kRouteOwnershipUncertain = "route_ownership_uncertain";

inline const Error ErrEndpointUnspecified{kEndpointUnspecified};
inline const Error ErrTunnelPrefixInvalid{kTunnelPrefixInvalid};
inline const Error ErrTunnelFamilyMismatch{kTunnelFamilyMismatch};
inline const Error ErrRoutePlanInvalid{kRoutePlanInvalid};
// No route of the table reaches the endpoint outside the tunnel interface.
inline const Error ErrRouteUplinkUnavailable{kRouteUplinkUnavailable};
inline const Error ErrRouteInterfaceInvalid{kRouteInterfaceInvalid};
inline const Error ErrRouteGatewayInvalid{kRouteGatewayInvalid};
// Two wanted routes with one identity.
inline const Error ErrRouteDuplicate{kRouteDuplicate};
// A wanted route is not present as wanted while the table holds another route to its destination.
inline const Error ErrRouteConflict{kRouteConflict};
// A route is present that the host cannot prove it added, or whose properties another party
// changed; the host leaves it alone.
inline const Error ErrRouteOwnershipUncertain{kRouteOwnershipUncertain};

}  // namespace vantora::networkhost::routes
