/*
 * Compares against the all-ones IPv4 broadcast value explicitly, then excludes the other classes
 * through the address's own predicates.
 */
#include "client/runtime/vuru/prepare/server_address.h"

namespace vantora::vuru {

bool IsServerAddress(const netaddr::Address& address) {
  if (address.Is4() && address == netaddr::Address::FromV4(0xffffffffu)) return false;
  return !address.IsUnspecified() && !address.IsLoopback() && !address.IsMulticast() &&
         !address.IsLinkLocal();
}

}  // namespace vantora::vuru
