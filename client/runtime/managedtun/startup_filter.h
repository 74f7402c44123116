// The managed egress filter in the start pipeline when the crash guard is armed: its start-up
// endpoint permit goes in before the engine starts (stage startup_filter), and the filter proper
// replaces it as soon as the tunnel routes are in place (stage filter_promote), so the engine's
// way to its server is never cut and nothing else ever leaves outside the tunnel.
#pragma once

#include <memory>
#include <string>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/managedtun/pipeline.h"
#include "client/runtime/networkhost/egress/managed_filter.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"

namespace vantora::managedtun {

// Sets the hooks beforeEngine and afterRoutes of `deps`:
// - beforeEngine: the session's acquireStartupCleanup becomes a "stop" turn of `lifecycle` that
//   is refused (recovery_record_id_mismatch) unless `session_id` is the registered session, its
//   closeStartupFilter the filter's Close; then the filter's prepareBootstrap;
// - afterRoutes: the filter's Start for the route journal record's id and the adapter intent's
//   interface, once the record has the managed profile's route shape for that intent.
// ErrRecoveryInvalid for a missing filter or lifecycle, or a table that has either hook already.
// The filter is then handed on only in its promoted form (promotedTrafficFilter).
Status bindStartupFilter(ManagedDependencies& deps,
                         std::shared_ptr<networkhost::egress::ManagedWFPFilter> filter,
                         std::shared_ptr<networkhost::ownership::NetworkLifecycle> lifecycle,
                         std::string session_id);

}  // namespace vantora::managedtun
