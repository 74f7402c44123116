// The crash guard backend of a release: each call of the delegate runs pinned under the network
// owner lease, which must be held and verified both before the call and after it.
#pragma once

#include <memory>

#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"

namespace vantora::guardtool {

// A call made while the lease is missing, closing or no longer proven gives ErrRecoveryBlocked
// (Inspect: with no inventory); so does a result the lease cannot be proven over afterwards,
// which is then not passed on. The delegate's own failures pass through unchanged.
std::unique_ptr<networkhost::crashguard::CrashGuardBackend> NewOwnedNativeCrashGuardBackend(
    std::shared_ptr<networkhost::ownership::NetworkOwnerLease> lease,
    std::shared_ptr<networkhost::crashguard::CrashGuardBackend> delegate);

}  // namespace vantora::guardtool
