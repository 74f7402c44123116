// The permit overlay: the soft permits (weight 100) placed in the crash guard's own provider and
// sublayer that let the tunnel engine reach its servers, the tunnel adapter carry everything
// else, the local network and coexisting services through when asked, and the DHCP client renew
// its lease. Compiling them is pure apart from the new rule keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/networkhost/crashguard/record.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::protection {

inline constexpr uint64_t kOverlayRuleWeight = 100;
inline constexpr size_t kMaxOverlayEndpoints = 128;
inline constexpr size_t kMaxServiceAppIdBytes = 4096;
inline constexpr size_t kMaxServicePhysicalLuids = 32;

// The product's own service, whose service SID the engine runs with, and the DHCP client.
inline constexpr std::string_view kEngineServiceName = "VantoraNetworkHost";
inline constexpr std::string_view kDhcpServiceName = "Dhcp";

inline constexpr std::string_view kRuleEngineEndpoint = "Vantora vuru engine endpoint";
inline constexpr std::string_view kRuleLanIcmp = "Vantora vuru LAN ICMP";
inline constexpr std::string_view kRuleLanAccess = "Vantora vuru LAN access";
inline constexpr std::string_view kRuleMeshRoute = "Vantora vuru mesh route";
inline constexpr std::string_view kRuleMeshIcmp = "Vantora vuru mesh ICMP";
inline constexpr std::string_view kRuleServiceHttps = "Vantora vuru VPN service HTTPS";
inline constexpr std::string_view kRuleServiceUdp = "Vantora vuru VPN service UDP";
inline constexpr std::string_view kRuleSubscriptionRouting =
    "Vantora vuru engine subscription routing";
inline constexpr std::string_view kRuleOwnedTun = "Vantora vuru owned TUN";
inline constexpr std::string_view kRuleDhcpBroadcast = "Vantora vuru DHCP broadcast";
inline constexpr std::string_view kRuleDhcpRenewal = "Vantora vuru DHCP lease renewal";

// One server endpoint of the tunnel engine; protocol 6 (TCP) or 17 (UDP).
struct VuruEndpoint {
  netaddr::Address address;
  uint16_t port = 0;
  uint8_t protocol = 0;
};

// A mesh-network prefix routed through another adapter.
struct VuruRoutedPrefix {
  netaddr::Prefix prefix;
  uint64_t interface_luid = 0;
};

// Another VPN service that must keep reaching its servers over the physical adapters.
struct VuruServiceTransport {
  std::vector<uint8_t> app_id;  // as WfpAppIdFromFileName gives it
  std::vector<uint64_t> physical_luids;
};

// What the overlay must let through.
struct OverlayInput {
  std::vector<uint8_t> engine_app_id;
  std::vector<VuruEndpoint> endpoints;  // 1 to kMaxOverlayEndpoints
  uint64_t tunnel_luid = 0;             // 0 before the adapter exists
  bool direct = false;                  // the engine itself sends some traffic outside the tunnel
  bool lan = false;
  std::vector<VuruRoutedPrefix> routed;        // only with a tunnel and `lan`
  std::vector<VuruServiceTransport> services;  // only with a tunnel and `lan`
};

// The user condition's descriptor for a service's SID: a protected DACL allowing access 0x1.
Result<std::string> ServiceUserSddl(std::string_view service_name);

// The overlay rules for the guard of `record`, in installation order, each with a new key.
// ErrRecoveryInvalid (and no rules) for an empty app id, an endpoint count outside 1..128, an
// endpoint that is not a global unicast TCP/UDP address with a port, or (with a tunnel and
// `lan`) a routed prefix outside 100.64.0.0/10 or a malformed service transport.
Result<std::vector<platform::WfpFilter>> CompileOverlay(const crashguard::CrashGuardRecord& record,
                                                        const OverlayInput& input);

}  // namespace vantora::networkhost::protection
