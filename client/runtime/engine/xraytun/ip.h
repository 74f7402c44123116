// How the TUN configuration reads addresses and prefixes: the shared address library, with
// the generator's own rules where they differ from its defaults.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"

namespace vantora::engine {

// "address/bits". Host bits are kept as written ("192.0.2.7/24" stays so, and is written back
// so): the generator passes the entries of a configuration on without correcting them.
Result<netaddr::Prefix> ParseConfigPrefix(std::string_view text);

// The address as a one-host prefix: "a.b.c.d/32" or "x::y/128".
std::string HostPrefixText(const netaddr::Address& address);

}  // namespace vantora::engine
