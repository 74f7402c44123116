// The Xray configuration the mobile client hands to the Android host with its start request.
// The host owns the VPN interface and the core; the configuration's one inbound is a SOCKS
// inbound on the loopback interface (port 10808) that the host's tunnel feeds. Because any app on
// the device can reach a loopback port, that inbound demands a user name and password made for
// the session and known only to the host side: without them another app could use the tunnel
// and step around the per-app exclusions.
//
// From a profile and a chosen node the generator either assembles the configuration from the
// nodes alone, or, when the subscription came as a complete Xray document, keeps that
// document's outbounds, rules and extras and fits the same inbound and bypass rules around them.
// Every result passes the geodata sanitiser, so it never names geosite or geoip data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "mobile/core/model.h"

namespace vantora::mobile {

inline constexpr std::string_view kNoNodes = "no_nodes";
inline constexpr std::string_view kNoNodesMessage =
    "Невозможно сгенерировать конфигурацию: нет доступных узлов подключения";
inline constexpr std::string_view kSocksInboundTag = "socks-in";
inline constexpr int kSocksInboundPort = 10808;

// The loopback inbound's account for one session.
struct SocksCredentials {
  std::string user;
  std::string pass;
};
// Fresh random credentials from the system's secure random source.
Result<SocksCredentials> NewSocksCredentials();

struct GenerateOptions {
  std::vector<std::string> customBypassDomains;
  bool lanBypass = true;
  bool gameBypass = true;
  bool blockIpv6 = true;
  std::string transportProtocol = "auto";  // "hysteria2", "xhttp" or "auto"
  // What the burst observatory probes: one of the connectivity-check endpoints the engine's
  // configuration gate lets an observatory reach.
  std::string connectivityCheckUrl = std::string(vuru::kVuruSecondaryProbeURL);
};

// The configuration for `node` (or the node the options and the profile choose when none is
// given). kNoNodes when no node can be chosen; a geodata violation when geodata survives the
// sanitiser; "invalid_socks_credentials" for an empty user or password.
Result<Json> generateCleanXrayConfig(const MobileSubscriptionProfile& profile,
                                     const MobileNode* node, const SocksCredentials& socks,
                                     const GenerateOptions& options = {});

// The node the generator would use for these options.
const MobileNode* chooseNode(const MobileSubscriptionProfile& profile,
                             std::string_view transportProtocol);

// Server addresses and names of the server outbounds, each once, in order of appearance.
void extractServerEndpoints(const Json& outbounds, std::vector<std::string>& addresses,
                            std::vector<std::string>& domains);
// An IPv4 or IPv6 address text → its family (4 or 6); 0 for a name.
int extractNumericIp(std::string_view host);

}  // namespace vantora::mobile
