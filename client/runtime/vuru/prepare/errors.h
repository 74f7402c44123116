// Failure codes of the engine configuration gate, the server endpoint rules and the LAN and TUN
// address policies. None of them says which member or server failed.
#pragma once

#include <string_view>

namespace vantora::vuru {

inline constexpr std::string_view kUnsafeConfig = "vuru_unsafe_config";
inline constexpr std::string_view kInvalidTunConfig = "vuru_invalid_tun_config";
inline constexpr std::string_view kServerEndpointRejected = "vuru_server_endpoint_rejected";
// In the chain of a pinning refusal when a server name did not resolve to a usable address (or
// the caller gave up first): the network's doing, not the configuration's.
inline constexpr std::string_view kServerLookupFailed = "vuru_server_lookup_failed";
inline constexpr std::string_view kInvalidLanPolicy = "vuru_invalid_lan_policy";
inline constexpr std::string_view kTunAddressUnavailable = "vuru_tun_address_unavailable";
inline constexpr std::string_view kReconnectNetworkRefreshFailed =
    "vuru_reconnect_network_refresh_failed";
inline constexpr std::string_view kReconnectConfigRejected = "vuru_reconnect_config_rejected";

}  // namespace vantora::vuru
