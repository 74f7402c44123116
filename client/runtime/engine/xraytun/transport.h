// Transport choice for a subscription that offers Hysteria and VLESS (XHTTP) servers: the
// Hysteria2 -> XHTTP fallback balancer, and forcing one family on the balancers and rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/engine/xraytun/config_json.h"
#include "client/runtime/engine/xraytun/warn.h"

namespace vantora::engine {

struct OutboundFamilies {
  std::vector<std::string> hysteria;  // protocol or streamSettings.network "hysteria"
  std::vector<std::string> xhttp;     // otherwise protocol "vless"
};

// Server outbounds by family, in the outbounds' order.
OutboundFamilies ClassifyOutboundFamilies(const ConfigJson& config);

// Points the balancers (and, for XHTTP, the rules naming a Hysteria outbound) at the family
// that `protocol` forces: "hysteria2"/"hysteria" or "xhttp"; "auto" and blanks change nothing.
void ApplyTransportProtocol(ConfigJson& profile, std::string_view protocol, const WarnFunc& warn);

// Guarantees a `routing` object and, for a subscription with Hysteria and VLESS servers but no
// balancer, adds the "hy-auto" balancer with the first VLESS outbound as fallback and an
// observatory. True when the configuration ends with a balancer found or made here.
bool EnsureFallbackIntegrity(ConfigJson* profile, const WarnFunc& warn);

}  // namespace vantora::engine
