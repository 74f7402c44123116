// Managed admission: whether a managed TUN tunnel could take over the machine's IPv4 routing now
// and, if not, why not, answered without changing anything; and the check it shares with the
// managed start, which refuses while another tunnel interface holds the IPv4 default route.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/networkhost/inventory/preflight.h"
#include "client/runtime/networkhost/inventory/rows.h"

namespace vantora::networkhost::managed {

inline constexpr std::string_view kAdmissionScope = "managed_tun_admission";

inline constexpr std::string_view kCompetingTunnelDefaultRoute = "competing_tunnel_default_route";
inline constexpr std::string_view kDefaultInterfaceTypeUnknown =
    "default_route_interface_type_unknown";
inline const Error ErrCompetingTunnelDefaultRoute{kCompetingTunnelDefaultRoute};
inline const Error ErrDefaultInterfaceTypeUnknown{kDefaultInterfaceTypeUnknown};

// Blockers the report adds for the checks' failures.
inline constexpr std::string_view kBlockerIPv4UplinkUnavailable = "ipv4_uplink_unavailable";
inline constexpr std::string_view kBlockerRouteInventoryUnavailable = "route_inventory_unavailable";

// AdmissionReady is true exactly while Blockers is empty; Blockers holds distinct, non-empty
// codes in the order they were added; VPNEnabled is never set.
struct ManagedAdmissionReport {
  int Schema = 1;
  std::string Scope = std::string(kAdmissionScope);
  bool AdmissionReady = true;
  bool VPNEnabled = false;
  std::vector<std::string> Blockers{};

  // Appends `code` unless it is empty or already listed; the report is then not ready.
  void AddBlocker(std::string_view code);
};

// {"schema","scope","admissionReady","vpnEnabled","blockers"}; "blockers" is [] when empty.
vantora::json::Writer ManagedAdmissionReportJSON(const ManagedAdmissionReport& report);

// The report from the preflight's blockers, the competing-tunnel result and the IPv6 result.
// Pure.
ManagedAdmissionReport inspectManagedAdmission(const inventory::Report& preflight,
                                               const std::optional<Error>& competing,
                                               const std::optional<Error>& ipv6);

// The preflight, the competing-tunnel check and the IPv6 egress check, each run whatever the
// others gave. Never fails (every failure is a blocker) and changes nothing.
ManagedAdmissionReport InspectManagedAdmission(const Context& ctx);

// Over one route and one interface snapshot: no error when at least one IPv4 default route
// leaves through an ordinary interface and none through a tunnel interface (type 53 or 131).
// interface_identity_unavailable for an interface row with a bad index or GUID or a repeated
// index, or a default route whose interface identity does not match its row;
// route_snapshot_invalid for a default route that breaks the row rule;
// default_route_interface_type_unknown for a default route through an interface of type 0;
// competing_tunnel_default_route; route_uplink_unavailable without any IPv4 default route.
// The first failing default route decides.
Status checkCompetingDefaultTunnel(const std::vector<inventory::ExistingRoute>& routes,
                                   const std::vector<inventory::InterfaceSnapshot>& interfaces);

// The same over fresh snapshots; a snapshot error comes back as it is.
Status CheckCompetingDefaultTunnel(const Context& ctx);

}  // namespace vantora::networkhost::managed
