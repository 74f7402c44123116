// Server name lookups for address pinning through the system name lookup port.
#pragma once

#include "client/runtime/vuru/prepare/endpoints.h"

namespace vantora::vuru {

// Asks the name lookup port: network "ip" for both families, "ip4" or "ip6" for one; any other
// network fails.
VuruLookup vuruSystemLookup();

}  // namespace vantora::vuru
