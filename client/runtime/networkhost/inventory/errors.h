// The error values of the network inventory, shared with the route rules built on its rows.
// Callers test for them through any wrapping with Error::Is.
#pragma once

#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::networkhost::inventory {

inline constexpr std::string_view kInterfaceIdentityUnavailable = "interface_identity_unavailable";
inline constexpr std::string_view kUnmanagedIPv6Egress = "unmanaged_ipv6_egress";
inline constexpr std::string_view kRouteSnapshotInvalid = "route_snapshot_invalid";

// No valid interface GUID is known for an interface index, or two sources disagree about it.
inline const Error ErrInterfaceIdentityUnavailable{kInterfaceIdentityUnavailable};
// A route reaches IPv6 global unicast space outside this system's control.
inline const Error ErrUnmanagedIPv6Egress{kUnmanagedIPv6Egress};
// A route table row, or a route meant for the table, breaks the row rules.
inline const Error ErrRouteSnapshotInvalid{kRouteSnapshotInvalid};

}  // namespace vantora::networkhost::inventory
