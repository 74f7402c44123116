// The IPv4 networks the machine already uses: the network of every interface address and the
// destination of every route, read through the IP helper port.
#pragma once

#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/prefix.h"

namespace vantora::vuru {

// Interface networks followed by route destinations; duplicates are kept.
Result<std::vector<netaddr::Prefix>> vuruOccupiedIPv4Networks(const Context& ctx);

// The destination of every IPv4 route, unchanged.
Result<std::vector<netaddr::Prefix>> vuruIPv4RouteNetworks(const Context& ctx);

}  // namespace vantora::vuru
