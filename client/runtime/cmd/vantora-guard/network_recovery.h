// The owned network given back before a release: routes, the adapter journal, the DNS of both
// families and the egress filter journal, as the host recorded them.
#pragma once

#include "client/runtime/cmd/vantora-guard/run.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::guardtool {

// RecoverOwnedNetwork over the system's route table, interfaces, registry DNS and firewall,
// restoring a recorded DNS setting where allowed; success only when it ends "clear", that is
// every journal of the owned network reconciled and removed.
Status RecoverOwnedNetworkBeforeRelease(const Context& ctx, const OwnedNetworkJournals& journals);

}  // namespace vantora::guardtool
