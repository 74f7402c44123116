// Reconciliation of an earlier tunnel session whose adapter is gone: proves from the live
// interface and route tables that the journaled adapter and routes no longer exist, and only
// then removes the route and adapter journals by compare-and-remove. It never touches a route or
// an adapter; when the machine is not yet in the expected state it says why and keeps the
// journals, so the recovery gate keeps refusing new work. An adapter intent that was never
// bound to an interface (its writer died before it found its adapter) and has no route record
// beside it is removed once two passes show no live interface of its name and no live managed
// adapter; until then it is "adapter_recovery_pending".
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/inventory/route_reader.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"

namespace vantora::networkhost::recovery {

inline constexpr std::string_view kScopeTunLab = "absent_tun_lab_recovery";
inline constexpr std::string_view kScopeProfile = "absent_profile_ipv4_recovery";
inline constexpr std::string_view kScopeOwned = "absent_owned_ipv4_recovery";

struct AbsentLabRecoveryReport {
  int schema = 1;
  std::string scope;
  std::string state = "blocked";  // "clear" once the journals are cleared or found absent
  std::string session_id;
  bool cleared = false;
  bool adapter_cleared = false;
  std::string blocker;
};

// The report and the error of one run; a report that is not "clear" without an error still
// means blocked.
struct AbsentReconcileResult {
  AbsentLabRecoveryReport report;
  Status status = OkStatus();
};

// What a run reads: the route journal (its adapter intent beside it), the route table and the
// interface table with device presence.
struct AbsentReconcileSources {
  RecoveryJournal* journal = nullptr;
  inventory::RouteSnapshotReader* routes = nullptr;
  inventory::InterfaceSnapshotFunc interfaces = nullptr;
};

// One run: the profile scope for a route record of exactly three routes, else the lab scope.
AbsentReconcileResult ReconcileAbsentOwnedIPv4(const Context& ctx,
                                               const AbsentReconcileSources& sources);
AbsentReconcileResult ReconcileAbsentProfileIPv4(const Context& ctx,
                                                 const AbsentReconcileSources& sources);
AbsentReconcileResult ReconcileAbsentTunLab(const Context& ctx,
                                            const AbsentReconcileSources& sources);

// Runs again every 250 ms while a profile session's adapter or routes are still present, until
// the context ends (then the last report with the context's error).
AbsentReconcileResult WaitReconcileAbsentOwnedIPv4(const Context& ctx,
                                                   const AbsentReconcileSources& sources);

// The managed profile's shape: the endpoint bypass on an uplink, then 0.0.0.0/1 and 128.0.0.0/1
// on exactly the intent's adapter.
bool absentProfileShape(const RecoveryRecord& record, const AdapterIntent& intent);

// {"schema","scope","state","sessionId"?,"cleared","adapterCleared","blocker"?}.
Result<std::string> AbsentReportJSON(const AbsentLabRecoveryReport& report);

}  // namespace vantora::networkhost::recovery
