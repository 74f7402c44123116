#include "client/runtime/networkhost/inventory/addresses.h"

namespace vantora::networkhost::inventory {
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
  return !address.IsUnspecified() && !address.IsMulticast();
}

}  // namespace vantora::networkhost::inventory
