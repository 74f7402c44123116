// The control pipe's methods as the host sees them: the family that serves each, the methods the
// tracked and managed modes refuse, and the connection watchdog each one gets, all read from the
// one method table (controlpipe/method_table.h).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "client/runtime/controlpipe/method_table.h"

namespace vantora::host {

using MethodFamily = controlpipe::Family;

// The family that serves `method`; nothing for a name outside the method table.
std::optional<MethodFamily> FamilyOf(std::string_view method);

// The ten VPN session methods.
bool vuruVPNMethod(std::string_view method);

// Methods refused in tracked-proxy and managed-tunnel modes; an unknown name beginning with
// "network_" is refused there too.
bool trackedLegacyMutation(std::string_view method);

inline constexpr std::chrono::seconds kDefaultWatchdog = controlpipe::kDefaultWatchdog;
// The session connect's watchdog, for tests of the raised hold.
inline constexpr std::chrono::seconds kSessionConnectWatchdog =
    controlpipe::FindMethod("connect_vuru_vpn")->watchdog;

// How long the server keeps a connection for `method` open: kDefaultWatchdog unless the method
// raises it.
std::chrono::seconds RaisedWatchdog(std::string_view method);

}  // namespace vantora::host
