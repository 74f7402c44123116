// LAN bypass and TUN addressing: the one routing rule that keeps private, loopback and
// link-local IPv4 traffic out of the tunnel, and the choice of a TUN gateway network that no
// interface or route of the machine already uses.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/prefix.h"

namespace vantora::vuru {

inline constexpr std::string_view kVuruLANRuleTag = "vantora-local-network";

// The machine's occupied IPv4 networks (vuruOccupiedIPv4Networks in service use).
using VuruOccupiedNetworkSource =
    std::function<Result<std::vector<netaddr::Prefix>>(const Context& ctx)>;

// The configuration with every LAN rule removed and, when `enabled`, one inserted first.
// "vuru_invalid_lan_policy" unless there is exactly one TUN inbound and a routing rule list.
Result<std::string> configureVuruLAN(std::string_view configuration, bool enabled);

// Whether the configuration carries the LAN rule in its exact form, or "vuru_invalid_lan_policy".
Result<bool> vuruLANPolicy(std::string_view configuration);

// The TUN gateway candidates in the order they are tried (49 in all).
const std::vector<netaddr::Prefix>& vuruTunCandidates();

// The first candidate that collides with no occupied network of length 2 or more, or
// "vuru_tun_address_unavailable".
Result<netaddr::Prefix> chooseVuruTunIPv4(const std::vector<netaddr::Prefix>& occupied);

// Every entry parses as a prefix, exactly one is IPv4, and that one is free.
bool vuruGatewayAvailable(const std::vector<std::string>& gateway,
                          const std::vector<netaddr::Prefix>& occupied);

// The configuration with the TUN inbound's `gateway` replaced; every other member is carried
// byte for byte. "vuru_reconnect_config_rejected" on any failure.
Result<std::string> vuruConfigWithGateway(std::string_view configuration,
                                          const std::vector<std::string>& gateway);

// The configuration with a newly chosen IPv4 gateway (non-IPv4 gateways kept after it), or
// "vuru_reconnect_network_refresh_failed".
Result<std::string> refreshVuruReconnectTUN(const Context& ctx, std::string_view configuration,
                                            const VuruOccupiedNetworkSource& source);

}  // namespace vantora::vuru
