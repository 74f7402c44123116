#include "client/runtime/cmd/vantora-guard/network_recovery.h"

namespace vantora::guardtool {

// This build has no owned network recovery coordinator yet: the reconciliation is refused, so a
// release that asks for it stops with its journals and its guard in place.
Status RecoverOwnedNetworkBeforeRelease(const Context& ctx, const OwnedNetworkJournals& journals) {
  (void)journals;
  if (Status live = ctx.Check(); !live) return live;
  return Error(kNetworkRecoveryUnavailable);
}

}  // namespace vantora::guardtool
