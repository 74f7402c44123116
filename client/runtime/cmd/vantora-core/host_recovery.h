// The host's side of network recovery: the route journal in the data root and the recovery gate
// over it, the guards and network state the controller is built with, and the route report the
// service host prints at start.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/host/controller.h"
#include "client/runtime/host/network_control.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/recovery/absent_reconcile.h"
#include "client/runtime/networkhost/recovery/gate.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"

namespace vantora::engine {
class Manager;
}  // namespace vantora::engine

namespace vantora::core {

struct HostRecovery {
  std::shared_ptr<networkhost::recovery::RecoveryJournal> journal;
  std::shared_ptr<const networkhost::recovery::RecoveryGate> gate;
};

// Opens network.recovery.json in the data root and builds the gate over it alone.
Result<HostRecovery> OpenHostRecovery(const std::filesystem::path& data_root);

// Allowed: no code. Refused by a pending journal: "recovery_required". Any other failure (an
// unreadable journal, the context): that error.
host::GuardFn RecoveryGateGuard(std::shared_ptr<const networkhost::recovery::RecoveryGate> gate);

// Whether the running tunnel serves `profile` and still owns its recovery state: an error when it
// does not, or when no tunnel runs.
using TunnelRecoveryCheck = std::function<Status(const Context&, const host::Profile&)>;

// The guard of the remote health check: a TUN profile is answered by `tunnel_recovery` alone (its
// error refuses the check, with no code of its own), so a running tunnel's own journal does not
// refuse it; every other profile passes the recovery gate guard.
host::ProfileGuardFn RecoveryHealthGuard(host::GuardFn gate_guard,
                                         TunnelRecoveryCheck tunnel_recovery);

// The engine manager's answer for its active tunnel (CheckActiveRecovery): without a tunnel
// "tun_network_host_unavailable", for another profile "active_profile_mismatch", else the
// tunnel's own ownership check.
TunnelRecoveryCheck ActiveTunnelRecovery(std::shared_ptr<engine::Manager> manager);

// The state `status` reports: a live tunnel's own state where it says more than the recovery
// gate, then the gate's state when recovery is owed or unknown, then the engines' state.
std::string HostNetworkState(std::string_view engine_state, std::string_view recovery_state);

// `network_recovery_inspect`: the route journal inspection against the live route table.
std::function<Result<std::string>(const Context&)> RecoveryInspectMethod(
    std::shared_ptr<const networkhost::recovery::RecoveryJournal> journal,
    std::shared_ptr<networkhost::inventory::RouteSnapshotReader> routes);

// `network_recovery_reconcile`: one pass of the absent-owned route reconciliation, its report
// with the blocker and error.
std::function<host::ReconcileOutcome(const Context&)> RecoveryReconcileMethod(
    std::shared_ptr<networkhost::recovery::RecoveryJournal> journal,
    std::shared_ptr<networkhost::inventory::RouteSnapshotReader> routes,
    networkhost::inventory::InterfaceSnapshotFunc interfaces);

// The absent-owned route reconciliation in its waiting form, as one line of JSON.
std::string AbsentOwnedRouteReport(const Context& ctx,
                                   const networkhost::recovery::AbsentReconcileSources& sources);

}  // namespace vantora::core
