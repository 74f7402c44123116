// The resolver's service close function for the desktop session client: `resolve_vuru_conflict`
// with {"appName"} through the client's request with host-epoch retry, 25 s at most.
#pragma once

#include "ui/conflicts/vuru_conflict_resolver.h"
#include "ui/vuruipc/vuru_vpn_service_ipc.h"

namespace vantora::ui::conflicts {

inline constexpr std::chrono::milliseconds kServiceCloseBudget{25000};

// The client is not owned and must outlive the function's calls. True only for a reply whose
// "ok" is true; every error is false.
ServiceCloseFunction ServiceCloseThrough(vuru::VuruVpnServiceIpc* client);

}  // namespace vantora::ui::conflicts
