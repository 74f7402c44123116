// Which resolved or written server addresses the engine may be pointed at.
#pragma once

#include "client/runtime/internal/netaddr/address.h"

namespace vantora::vuru {

// Global unicast: private ranges count; the unspecified and the IPv4 broadcast address,
// loopback, multicast and link-local addresses do not.
bool IsServerAddress(const netaddr::Address& address);

}  // namespace vantora::vuru
