// The routing rules that send traffic around the tunnel to the `direct` outbound: the proxy
// servers, excluded routes and LAN, the user's own bypass entries, processes and game domains.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/engine/xraytun/config_json.h"
#include "client/runtime/engine/xraytun/options.h"
#include "client/runtime/engine/xraytun/process_bypass.h"
#include "client/runtime/engine/xraytun/warn.h"

namespace vantora::engine {

struct CustomBypass {
  std::vector<std::string> ips;      // canonical prefixes
  std::vector<std::string> domains;  // "domain:<ascii name>"
};

// Turns the user's free-text entries (domains, addresses, prefixes, links) into prefixes and
// domain rules; unusable entries are skipped silently. Reads at most the first 500 entries.
CustomBypass ParseCustomBypassEntries(const std::vector<std::string>& entries);

// Rules {type "field", ip|domain|process [...], outboundTag "direct"} in the fixed order: server
// IPs, server domains, custom IPs, custom domains, processes, game domains; each only when it
// has entries. `options` are resolved options.
ConfigJson BuildDirectRules(const ConfigJson& outbounds, const XrayTunOptions& options,
                            const std::optional<ProcessBypassPolicy>& policy, const WarnFunc& warn);

}  // namespace vantora::engine
