#include "client/runtime/networkhost/inventory/addresses.h"

namespace vantora::networkhost::inventory {
namespace {

// 224.0.0.0/4 or ff00::/8; like IsUnspecified, it looks through IPv4 mapping, so a mapped
// multicast group is refused as a next hop too.
bool IsMulticast(const netaddr::Address& address) {
  const netaddr::Address plain = address.Unmap();
  const auto bytes = plain.Bytes();
  return plain.Is4() ? (bytes[0] & 0xf0) == 0xe0 : bytes[0] == 0xff;
}

}  // namespace

std::string AddressText(const std::optional<netaddr::Address>& address) {
  return address ? address->ToString() : std::string();
}

bool PrefixContains(const netaddr::Prefix& prefix, const netaddr::Address& address) {
  if (!address.zone().empty()) return false;
  return prefix.Contains(address);
}

netaddr::Prefix HostPrefix(const netaddr::Address& address) {
  const netaddr::Address plain = address.WithoutZone();
  // A zone-free address with its own full length is always a valid prefix.
  return *netaddr::Prefix::Make(plain, plain.BitLen());
}

bool UsableGateway(const netaddr::Address& address) {
  return !address.IsUnspecified() && !IsMulticast(address);
}

}  // namespace vantora::networkhost::inventory
