// The operating system's resolver behind the name lookup port, for namelookup_emulated.cpp, which
// picks the backend.
#pragma once

#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/namelookup/namelookup.h"

namespace vantora::platform::namelookup {

// getaddrinfo for `host`, given up (and left to finish on its own) when the context ends first.
// Addresses come in the resolver's order, duplicates included.
Result<std::vector<netaddr::Address>> SystemResolve(const Context& ctx, const std::string& host,
                                                    Family family);

}  // namespace vantora::platform::namelookup
