/*
 * Wraps the route journal, the recovery gate and the engine manager in closures that the
 * controller and the network control call later, on each request. OpenHostRecovery comes first,
 * since the guards and methods are built from the journal and gate it returns; the closures share
 * ownership of them and so outlive that struct. A guard has three outcomes that callers must tell
 * apart: an empty code passes, a non-empty code refuses, and an error is a failure or a refusal
 * without a code. HostNetworkState works on two strings alone and asks neither gate nor manager.
 */
#include "client/runtime/cmd/vantora-core/host_recovery.h"

#include <array>
#include <utility>

#include "client/runtime/engine/manager/manager.h"
#include "client/runtime/host/profile_codec.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/recovery/inspection.h"

namespace vantora::core {
namespace {

namespace recovery = networkhost::recovery;

constexpr std::string_view kTunnelStatePrefix = "tun_";
// Tunnel states that say more than the recovery gate and are reported as they are.
constexpr std::array<std::string_view, 4> kTunnelStatesShown = {
    "tun_degraded", "tun_stopping", "tun_proxy_ready", "tun_state_unknown"};
// A tunnel that has ended leaves the word to the recovery gate.
constexpr std::array<std::string_view, 2> kTunnelStatesEnded = {"tun_failed", "tun_stopped"};

template <size_t N>
bool OneOf(std::string_view state, const std::array<std::string_view, N>& states) {
  for (std::string_view s : states) {
    if (s == state) return true;
  }
  return false;
}

}  // namespace

Result<HostRecovery> OpenHostRecovery(const std::filesystem::path& data_root) {
  auto journal =
      recovery::RecoveryJournal::New(data_root / std::string(recovery::kRecoveryJournalName));
  if (!journal) return journal.error();
  // The gate and the caller get the same journal object, so what the caller does through it
  // concerns the very journal the gate judges.
  std::shared_ptr<recovery::RecoveryJournal> shared = std::move(*journal);
  auto gate = recovery::RecoveryGate::New(shared);
  if (!gate) return gate.error();
  return HostRecovery{shared, std::make_shared<const recovery::RecoveryGate>(std::move(*gate))};
}

host::GuardFn RecoveryGateGuard(std::shared_ptr<const recovery::RecoveryGate> gate) {
  return [gate = std::move(gate)](const Context& ctx) -> Result<std::string> {
    Status allowed = gate->Allow(ctx);
    if (allowed) return std::string();
    // Only this error becomes a code. Turning others into it would show an unreadable record as
    // recovery that is merely pending, and lose the cause.
    if (allowed.error().Is(journal::ErrRecoveryBlocked)) {
      return std::string(journal::kRecoveryBlocked);
    }
    return allowed.error();
  };
}

host::ProfileGuardFn RecoveryHealthGuard(host::GuardFn gate_guard,
                                         TunnelRecoveryCheck tunnel_recovery) {
  return [gate_guard = std::move(gate_guard), tunnel_recovery = std::move(tunnel_recovery)](
             const Context& ctx, const host::Profile& profile) -> Result<std::string> {
    // Neither function is tested before its call, so both must be set when the guard is built.
    if (!profile.tun_enabled) return gate_guard(ctx);
    if (Status owned = tunnel_recovery(ctx, profile); !owned) return owned.error();
    return std::string();
  };
}

TunnelRecoveryCheck ActiveTunnelRecovery(std::shared_ptr<engine::Manager> manager) {
  return [manager = std::move(manager)](const Context& ctx, const host::Profile& profile) -> Status {
    // The manager works on the engine's view of a profile, so a profile that cannot be converted
    // fails here and the manager is not asked.
    Result<engine::EngineProfile> view = host::EngineProfileOf(profile);
    if (!view) return view.error();
    return manager->CheckActiveRecovery(ctx, *view);
  };
}

std::string HostNetworkState(std::string_view engine_state, std::string_view recovery_state) {
  const bool tunnel = engine_state.starts_with(kTunnelStatePrefix);
  // An ended tunnel falls through: "tun_failed" with "recovery_required" gives
  // "recovery_required", while "tun_stopped" with an empty recovery state gives "tun_stopped". A
  // tunnel state in neither list, such as "tun_sideways", becomes "tun_state_unknown" even when
  // recovery is owed, so a new engine state has to be added to a list before it is reported by
  // name.
  if (tunnel && !OneOf(engine_state, kTunnelStatesEnded)) {
    return OneOf(engine_state, kTunnelStatesShown) ? std::string(engine_state)
                                                   : std::string("tun_state_unknown");
  }
  if (!recovery_state.empty()) return std::string(recovery_state);
  return std::string(engine_state);
}

std::function<Result<std::string>(const Context&)> RecoveryInspectMethod(
    std::shared_ptr<const recovery::RecoveryJournal> journal,
    std::shared_ptr<networkhost::inventory::RouteSnapshotReader> routes) {
  return [journal = std::move(journal),
          routes = std::move(routes)](const Context& ctx) -> Result<std::string> {
    recovery::RecoveryInspection inspection;
    // The reader is lent as a raw pointer for the length of the call; the capture keeps it alive.
    if (Status s = recovery::InspectRecovery(ctx, *journal, routes.get(), inspection); !s) {
      return s.error();
    }
    return recovery::RecoveryInspectionJSON(inspection);
  };
}

std::function<host::ReconcileOutcome(const Context&)> RecoveryReconcileMethod(
    std::shared_ptr<recovery::RecoveryJournal> journal,
    std::shared_ptr<networkhost::inventory::RouteSnapshotReader> routes,
    networkhost::inventory::InterfaceSnapshotFunc interfaces) {
  return [journal = std::move(journal), routes = std::move(routes),
          interfaces = std::move(interfaces)](const Context& ctx) -> host::ReconcileOutcome {
    recovery::AbsentReconcileResult result =
        recovery::ReconcileAbsentOwnedIPv4(ctx, {journal.get(), routes.get(), interfaces});
    auto document = recovery::AbsentReportJSON(result.report);
    if (!document) return {"", "", document.error()};
    // A failed pass still returns its report and blocker beside the error. Only a report that
    // cannot be encoded drops both, and the encoding error then replaces the pass's own status.
    return {*document, result.report.blocker, result.status};
  };
}

std::string AbsentOwnedRouteReport(const Context& ctx,
                                   const recovery::AbsentReconcileSources& sources) {
  // This can block, so the caller limits it through `ctx`; the service host allows 40 s at start.
  // The status is not passed on, and a failure shows only as far as the report records it.
  recovery::AbsentReconcileResult result = recovery::WaitReconcileAbsentOwnedIPv4(ctx, sources);
  auto line = recovery::AbsentReportJSON(result.report);
  // The report holds only identifiers and codes this code wrote; it always encodes.
  return line ? *line : std::string();
}

}  // namespace vantora::core
