/*
 * Adapts the platform's name resolver to the lookup callback used for server endpoints, turning
 * the network text into an address family.
 */
#include "client/runtime/vuru/import/system_lookup.h"

#include <string>

#include "client/runtime/platform/namelookup/namelookup.h"

namespace vantora::vuru {

VuruLookup vuruSystemLookup() {
  return [](const Context& ctx, std::string_view network,
            std::string_view host) -> Result<std::vector<netaddr::Address>> {
    using platform::namelookup::Family;
    Family family;
    if (network == "ip") {
      family = Family::kAny;
    } else if (network == "ip4") {
      family = Family::kIPv4;
    } else if (network == "ip6") {
      family = Family::kIPv6;
    } else {
      // The match is exact, so a name such as "tcp" or "IP4" fails here before the resolver is
      // asked.
      return Error::WithText("vuru_lookup_network", "unknown network " + std::string(network));
    }
    return platform::namelookup::Resolve(ctx, host, family);
  };
}

}  // namespace vantora::vuru
