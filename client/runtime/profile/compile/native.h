// Compiles a parsed profile into the native configuration of its proxy core: xray, mihomo and
// sing-box as local proxies with one remote outbound (and, given a port, an authenticated
// loopback HTTP inbound), and the Nimbar core's own small document.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/engine/core/runner.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/profile.h"

namespace vantora::profile {

inline constexpr std::string_view kRemoteTag = "remote";
inline constexpr std::string_view kDirectTag = "direct";
inline constexpr std::string_view kLoopbackUser = "vantora";
inline constexpr std::string_view kHealthInboundTag = "vantora-health";
inline constexpr std::string_view kTunInboundTag = "vantora-tun";
inline constexpr std::string_view kDefaultNimbarSessionContext = "vantora-nimbar-direct-v1";

// The TUN inbound that the managed compilers add to a sing-box configuration.
struct TunInbound {
  std::string InterfaceName;
  std::vector<std::string> Address;  // one prefix text, e.g. "198.18.97.1/30"
};

// The configuration for `profile` with a loopback inbound on `port` (none for port 0). Refuses
// (ErrInvalid) a certificate pin outside hysteria2 and a hysteria2 profile without exactly one
// valid pin; passes on HealthHost's refusal.
Result<engine::Config> CompileRuntime(const Profile& profile, int64_t port);
// CompileRuntime with port 0: the configuration a core checks in its test mode.
Result<engine::Config> Compile(const Profile& profile);

// The host that a health URL reaches, lower case, or an address in canonical text; "" for "".
// Refuses user information, a zone, and host names with characters outside a-z, 0-9, "-", ".".
Result<std::string> HealthHost(std::string_view url);

Result<engine::Config> compileSingBox(const Profile& profile, int64_t port,
                                      const std::optional<TunInbound>& tun);

// xray's "routing" object for the profile's split routing.
nlohmann::ordered_json xrayRouting(const std::optional<Routing>& routing);
// mihomo's rule list for the profile's split routing.
std::vector<std::string> mihomoRules(const std::optional<Routing>& routing);

// A public-key pin ("sha256/" optional; 64 hex digits or base64 with or without fill) as
// standard base64 of its 32 bytes.
Result<std::string> singBoxPublicKeyPin(std::string_view pin);
// The certificate hash in lower case when set, else the public-key pin unchanged.
std::string certificatePin(const TLS& tls);

}  // namespace vantora::profile
