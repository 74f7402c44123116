// The safety gate every engine configuration passes before a core sees it: a top-level allow
// list, no references to local files, geodata, key logs or sockets, observatories that probe
// only the connectivity-check endpoints through unchained proxies, and one TUN inbound of the
// session's own adapter.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::vuru {

// The largest engine configuration accepted, in bytes.
inline constexpr size_t kVuruMaxConfigBytes = 1'048'576;

// The two connectivity-check endpoints an observatory may probe; the engine's health probe
// uses the same two hosts.
inline constexpr std::string_view kVuruPrimaryProbeURL = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kVuruSecondaryProbeURL = "https://cp.cloudflare.com/generate_204";
// Their host names, and the secondary host's built-in IPv4 address: the first address its
// probe tries while no fresh one is cached.
inline constexpr std::string_view kVuruPrimaryProbeHost = "www.gstatic.com";
inline constexpr std::string_view kVuruSecondaryProbeHost = "cp.cloudflare.com";
inline constexpr std::string_view kVuruSecondaryProbeAddress = "104.16.132.229";
static_assert(kVuruPrimaryProbeURL.substr(8, kVuruPrimaryProbeHost.size()) ==
              kVuruPrimaryProbeHost);
static_assert(kVuruSecondaryProbeURL.substr(8, kVuruSecondaryProbeHost.size()) ==
              kVuruSecondaryProbeHost);

// The TUN inbound's settings as the engine keeps them.
struct vuruTunSettings {
  bool LANBypass = false;  // the LAN rule is present
  std::string Name;
  std::vector<std::string> Gateway;
  std::vector<std::string> DNS;
  std::vector<std::string> Routes;  // autoSystemRoutingTable
  std::vector<std::string> Leak;    // autoSystemWfpBlockLeak
  std::optional<std::string> OutboundInterface;

  friend bool operator==(const vuruTunSettings&, const vuruTunSettings&) = default;
};

// True for the top-level members the gate takes: the sections it examines, the log section,
// the two observatories and the subscription metadata it removes. Every other member refuses
// the configuration.
bool vuruGateMember(std::string_view name);

// Top-level members refused for what they would let the core do: a control API, reverse proxies
// through which a server reaches into the machine's networks, a metrics listener.
inline constexpr std::array<std::string_view, 3> kVuruUnsafeMembers = {"api", "reverse", "metrics"};

// The configuration as an object with the subscription metadata removed, or "vuru_unsafe_config".
// A caller that looks at the result includes <nlohmann/json.hpp>.
// The document must pass the strict JSON test (no keys equal after case folding), since the
// engine matches member names without regard to case.
Result<nlohmann::ordered_json> vuruConfigObject(std::string_view configuration);

// The gate plus the rules of the single TUN inbound; its settings, or "vuru_invalid_tun_config".
Result<vuruTunSettings> parseVuruTun(std::string_view configuration);

// The configuration the engine is started with: gated, TUN-checked, metadata removed and the
// log section replaced by the service's own (error log in `work_dir`). Errors as the two above.
Result<std::string> normalizeVuruConfig(std::string_view configuration, std::string_view work_dir);

}  // namespace vantora::vuru
