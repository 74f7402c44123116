// The data-plane probe of a managed tunnel: the egress check proves the engine's proxy reaches
// the internet, this proves that the machine's own traffic enters the tunnel. The route table
// must send a real public address through the tunnel's half-default route and nowhere else, and
// a direct HTTPS request to that address (no proxy, the name never resolved at probe time) must
// succeed. The address is chosen from the health URL before any route changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/networkhost/inventory/rows.h"
#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/profile/profile.h"

namespace vantora::managedtun {

inline constexpr std::string_view kManagedProbeRouteUnconfirmed =
    "managed_probe_route_unconfirmed";
inline constexpr std::string_view kManagedProbeEgressUnconfirmed =
    "managed_probe_egress_unconfirmed";
inline constexpr auto kDataPlaneBudget = std::chrono::seconds(8);

// Where the probe connects: the health URL (its host is what TLS checks and the Host header
// names), one public IPv4 address and the URL's port ("443" when it has none).
struct managedProbeTarget {
  std::string url;
  std::optional<netaddr::Address> address;
  std::string port;
};

// The host's IPv4 addresses, in the resolver's order.
using ProbeLookup =
    std::function<Result<std::vector<netaddr::Address>>(const Context&, std::string_view host)>;
// The system resolver.
ProbeLookup SystemProbeLookup();

// An https health URL without user information or fragment, with a port of 1..65535; its host
// (a literal, or the lookup's IPv4 answers) gives the first global-unicast, non-private IPv4
// address that is not the engine's endpoint. managed_probe_target_unavailable otherwise, or the
// context's error when a lookup failed because it ended.
Result<managedProbeTarget> prepareManagedProbeTarget(const Context& ctx,
                                                     const profile::Profile& profile,
                                                     const netaddr::Address& endpoint,
                                                     const ProbeLookup& lookup);

// The same with the address given: `bootstrap` must be a public IPv4 address other than the
// endpoint; the URL's own rules still apply.
Result<managedProbeTarget> preparePinnedManagedProbeTarget(const Context& ctx,
                                                           const profile::Profile& profile,
                                                           const netaddr::Address& endpoint,
                                                           const netaddr::Address& bootstrap);

// The probe address's route on `routes`: the one half-default route on the tunnel
// (0.0.0.0/1 below 128.0.0.0, 128.0.0.0/1 above), without gateway, and no other route that
// holds the address but a default route. managed_probe_route_unconfirmed otherwise.
Status checkManagedProbeRoute(const std::vector<networkhost::inventory::ExistingRoute>& routes,
                              const netaddr::Address& address, int64_t tunnel_index,
                              std::string_view tunnel_id);

// Opens a TCP connection to "address:port".
using ProbeDial = std::function<Result<platform::net::Socket>(
    const Context&, const std::string& address, const std::string& port)>;

// A direct GET of the target's URL to its address within 8 s; 2xx passes.
// managed_probe_egress_unconfirmed for a transport failure (the context's error when it ended)
// or another status; managed_probe_target_unavailable for an empty target or a URL that makes
// no request.
Status probeManagedHTTP(const Context& ctx, const managedProbeTarget& target,
                        const ProbeDial& dial,
                        const std::optional<std::string>& trusted_roots_pem = std::nullopt);

// The route table's snapshot, the route check, then the direct GET.
Status checkManagedDataPlane(const Context& ctx, const managedProbeTarget& target,
                             int64_t tunnel_index, std::string_view tunnel_id,
                             const std::optional<std::string>& trusted_roots_pem = std::nullopt);

}  // namespace vantora::managedtun
