// The system's name lookup: the addresses a host name has, asked once and bounded by the
// caller's context (a resolver that does not answer never holds the caller past its deadline).
//
// Backends: the operating system's resolver (getaddrinfo, namelookup_linux.cpp) by default, or a
// table of answers under the machine root when <machine root>/net/resolver.json says
// {"backend": "emulated"} (namelookup_emulated.cpp); its "answers" member maps a lower-case name to
// its addresses in the order they are given, so a test decides what every name resolves to.
//
// Every lookup passes the fault point kOpResolve with the name as subject, so a test can fail one
// with a Windows code or delay it.
//
// Outcomes callers branch on (Windows codes, the same on every backend):
//   11001 the name is not known
//   11002 a temporary failure: the resolver could not be reached or did not answer
//   11004 the name is known but has no address of the family asked for
//   87    an empty name
//   50    (ResolveFromNameServers) the backend cannot ask the name servers alone
// and the context's error when it ends first.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"

namespace vantora::platform::namelookup {

inline constexpr std::string_view kOpResolve = "resolver.resolve";
// ERROR_NOT_SUPPORTED: the backend cannot ask the name servers alone (ResolveFromNameServers).
inline constexpr uint32_t kErrorNotSupported = 50;

enum class Family { kAny, kIPv4, kIPv6 };

// The addresses of `host` in the resolver's order, each once. A name that is an address literal
// answers with itself (when it is of the family asked for) without asking anyone.
Result<std::vector<netaddr::Address>> Resolve(const Context& ctx, std::string_view host,
                                              Family family = Family::kAny);

// The addresses the DNS client's name servers give for `host` (taken as fully qualified), asked
// of them alone: no hosts file, no cache, no local or multicast names, no literal shortcut. The
// emulated table is what the name servers answer. The operating system's resolver cannot be asked
// that way (it reads the hosts file and may answer from a cache), so with that backend every
// call fails with 50 (ERROR_NOT_SUPPORTED) rather than pass off such an answer as the wire's.
// Fault point, family and outcomes as for Resolve.
Result<std::vector<netaddr::Address>> ResolveFromNameServers(const Context& ctx,
                                                             std::string_view host,
                                                             Family family = Family::kAny);

}  // namespace vantora::platform::namelookup
