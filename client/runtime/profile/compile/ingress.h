// Adds the owned-DNS ingress to a compiled configuration: a loopback HTTP proxy inbound that only
// the host's DNS relay can use (its own user and password) and whose traffic the core routes to
// the tunnel's outbound. Nothing else in the configuration changes.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "client/runtime/engine/core/runner.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::profile {

inline constexpr std::string_view kOwnedDNSIngressTag = "vantora-owned-dns";
inline constexpr std::string_view kOwnedDNSUser = "vantora-dns";
inline constexpr size_t kMaxConfigPayload = 1048576;

// `base` from the native or managed compilers (xray and mihomo with outbound "remote", sing-box
// with "remote" or the Nimbar bridge's "nimbar"), port 1024 to 65535, a password of 32 to 128
// letters, digits, "-" or "_". Every refusal is ErrInvalid.
Result<engine::Config> CompileOwnedDNSIngress(const engine::Config& base, int64_t port,
                                              std::string_view password, std::string_view outbound);

// The list under `key` (empty when absent), refused when it is not a list of objects, already
// holds the ingress, or has an entry whose "port" or "listen_port" is the port or cannot be
// compared with it (a text naming a list or range of ports).
Result<nlohmann::ordered_json> ingressList(const nlohmann::ordered_json& object,
                                           std::string_view key, int64_t port);

}  // namespace vantora::profile
