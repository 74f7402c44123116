// The address rules the route inventory and the route rules share: an absent address is a value,
// an IPv6 zone keeps an address out of every prefix, and address texts compare byte by byte.
#pragma once

#include <optional>
#include <string>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"

namespace vantora::networkhost::inventory {

// Dotted decimal or RFC 5952 text with "%zone" where there is one; the empty text when absent.
std::string AddressText(const std::optional<netaddr::Address>& address);

// Same family, no zone on the address, and the leading bits of the prefix agree. An IPv4-mapped
// IPv6 address is IPv6 here.
bool PrefixContains(const netaddr::Prefix& prefix, const netaddr::Address& address);

// The address with the full length of its family and without any zone.
netaddr::Prefix HostPrefix(const netaddr::Address& address);

// Neither unspecified nor multicast.
bool UsableGateway(const netaddr::Address& address);

}  // namespace vantora::networkhost::inventory
