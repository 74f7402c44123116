// Options of one Xray TUN configuration run (adapter, addresses, bypasses, forced transport),
// their defaults, and the built-in route, process and domain tables every run adds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/engine/xraytun/process_bypass.h"

namespace vantora::engine {

// Optional flags are tri-state: absent counts as true. A list counts only when it has entries.
struct XrayTunOptions {
  std::string AdapterName;
  std::string AdapterDesc;
  uint32_t MTU = 0;
  std::vector<std::string> Gateway;
  std::vector<std::string> DNSServers;
  std::vector<std::string> AutoSystemRoutingTable;
  std::string AutoOutboundsInterface;
  std::vector<std::string> AutoSystemWfpBlockLeak;
  std::optional<bool> BlockIPv6;
  std::vector<std::string> ExcludeRoutes;  // appended to the defaults, never replaces them
  std::vector<std::string> ServerAddresses;
  std::string TransportProtocol;  // "auto", "hysteria2" (or "hysteria"), "xhttp"
  std::optional<bool> LanBypass;
  std::optional<bool> GameBypass;
  std::vector<std::string> ProcessBypass;  // appended to the (empty) default
  std::optional<ProcessBypassPolicy> ServerProcessBypass;
  std::vector<std::string> CustomBypassDomains;
  std::optional<bool> KeepExistingInbounds;
  std::vector<std::string> Warnings;  // output only: a run appends its warnings here
};

inline bool FlagOn(const std::optional<bool>& flag) { return flag.value_or(true); }

XrayTunOptions DefaultXrayTunOptions();

// `given` laid over DefaultXrayTunOptions(); none gives the defaults. Warnings are not carried.
XrayTunOptions ResolveXrayTunOptions(const XrayTunOptions* given);

extern const std::array<std::string_view, 1> DefaultTunExcludeRoutes;
extern const std::array<std::string_view, 5> DefaultTunLANRoutes;
extern const std::array<std::string_view, 2> DefaultTunLANDiscoveryRoutes;
extern const std::array<std::string_view, 5> domainRulePrefixes;
extern const std::array<std::string_view, 60> DefaultGameBypassProcesses;
extern const std::array<std::string_view, 47> DefaultGameBypassDomains;

// The service's own base domains (ids::kServiceDomains): server hosts under them never get a
// direct rule.
extern const std::array<std::string_view, 2> kOwnServiceDomains;

// The connectivity-check URL that a synthesised observatory probes (answers 204).
inline constexpr std::string_view kFallbackProbeUrl = "https://www.gstatic.com/generate_204";

}  // namespace vantora::engine
