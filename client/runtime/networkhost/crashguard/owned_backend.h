// The crash guard backend that works only while this program owns the machine's network: every
// operation runs inside the network owner lease's pinned section, proven before and after.
#pragma once

#include <memory>

#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"

namespace vantora::networkhost::crashguard {

// Runs each operation of `delegate` with the lease's mutex held for its whole length (the
// filtering platform transaction included), so the lease cannot be closed or re-verified by
// another task meanwhile. A missing lease or delegate, a done context, or a lease that is not
// held before or after the operation gives ErrRecoveryBlocked (after: although the operation
// completed); otherwise the delegate's result as it is. The delegate must not call back into
// the lease.
std::unique_ptr<CrashGuardBackend> NewOwnedCrashGuardBackend(
    std::shared_ptr<ownership::NetworkOwnerLease> owner,
    std::shared_ptr<CrashGuardBackend> delegate);

// The owned form of the backend over the filtering platform.
std::unique_ptr<CrashGuardBackend> NewOwnedNativeCrashGuardBackend(
    std::shared_ptr<ownership::NetworkOwnerLease> owner);

}  // namespace vantora::networkhost::crashguard
