// The owned network given back before a release: routes, the adapter journal, the DNS of both
// families and the egress filter journal, as the host recorded them.
#pragma once

#include "client/runtime/cmd/vantora-guard/run.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::guardtool {

inline constexpr std::string_view kNetworkRecoveryUnavailable =
    "owned_network_recovery_unavailable";

// Success only when every journal of the owned network is reconciled and removed.
Status RecoverOwnedNetworkBeforeRelease(const Context& ctx, const OwnedNetworkJournals& journals);

}  // namespace vantora::guardtool
