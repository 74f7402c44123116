// The proxy servers of an engine configuration: which outbound protocols may appear and which
// server addresses are acceptable, the firewall permit list derived from them, and the pinning
// of server host names to one resolved address each.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"

namespace vantora::vuru {

// The most distinct server endpoints one configuration may name.
inline constexpr size_t kVuruMaxServerEndpoints = 64;

inline constexpr uint8_t kVuruProtocolTCP = 6;
inline constexpr uint8_t kVuruProtocolUDP = 17;

struct ServerEndpoint {
  netaddr::Address Address;
  uint16_t Port = 0;

  friend bool operator==(const ServerEndpoint&, const ServerEndpoint&) = default;
};

// One firewall permit: a server endpoint and the IP protocol the engine reaches it with.
struct VuruEndpoint {
  ServerEndpoint Address;
  uint8_t Protocol = kVuruProtocolTCP;

  friend bool operator==(const VuruEndpoint&, const VuruEndpoint&) = default;
};

// Distinct server endpoints in first-seen order, or "vuru_server_endpoint_rejected".
Result<std::vector<ServerEndpoint>> vuruServerEndpoints(std::string_view configuration);

// Distinct (endpoint, protocol) pairs in first-seen order.
Result<std::vector<VuruEndpoint>> vuruServerPermissions(std::string_view configuration);

// True when a routing rule sends traffic to an outbound of protocol "freedom".
bool vuruHasDirectRouting(std::string_view configuration);

// Resolves `host` for the network `network` ("ip": both families). The system name lookup port
// implements it; tests give canned answers.
using VuruLookup = std::function<Result<std::vector<netaddr::Address>>(
    const Context& ctx, std::string_view network, std::string_view host)>;

// Every server host name resolved once (in parallel) and replaced by its first usable IPv4
// address (else IPv6); the name moves into serverName and the xhttp host. The result passes
// vuruServerEndpoints. Any failure, a missing lookup included, is
// "vuru_server_endpoint_rejected"; when it is a name that did not resolve to a usable address
// (or a context that ended), "vuru_server_lookup_failed" and the lookup's error are in its
// chain. An address that is neither an address literal nor a host name is refused unresolved.
Result<std::string> pinVuruServerAddresses(const Context& ctx, std::string_view configuration,
                                           const VuruLookup& lookup);

}  // namespace vantora::vuru
