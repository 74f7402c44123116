// The method names of the control pipe, the families that serve them, and the connection
// watchdog each one gets.
#pragma once

#include <chrono>
#include <string_view>

namespace vantora::host {

enum class MethodFamily {
  kServer,   // answered by the control server itself through the controller
  kNetwork,  // served by the controller's Diagnostic
  kVuruVPN,  // handed to the VPN session
  kTracked,  // tracked connect operations
  kManaged,  // managed tunnel operations
  kUnknown,
};

MethodFamily FamilyOf(std::string_view method);

// The ten VPN session methods.
bool vuruVPNMethod(std::string_view method);

// Methods refused in tracked-proxy and managed-tunnel modes; decided on the name alone, so an
// unknown name beginning with "network_" is refused there too.
bool trackedLegacyMutation(std::string_view method);

inline constexpr std::chrono::seconds kDefaultWatchdog{35};
// The raised watchdogs. A session method's watchdog lies between the session's own deadline for
// it (100 s for connect and stop, 120 s for the reports, 55 s for the rest) and the per-request
// client's relay budget, so the session's own timeout reaches the client as a reply and the
// client's budget never ends before the host gives up on the connection.
inline constexpr std::chrono::seconds kTunnelConnectWatchdog{180};
inline constexpr std::chrono::seconds kSessionConnectWatchdog{105};
inline constexpr std::chrono::seconds kSessionReportWatchdog{125};
inline constexpr std::chrono::seconds kStopWatchdog{75};

// How long the server keeps a connection for `method` open: kDefaultWatchdog unless the method
// raises it.
std::chrono::seconds RaisedWatchdog(std::string_view method);

}  // namespace vantora::host
