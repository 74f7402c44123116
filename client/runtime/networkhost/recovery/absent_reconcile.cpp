/*
 * Retires the journals left behind by an earlier tunnel session once the system shows that its
 * adapter and routes are gone; it removes no adapter or route itself. The entry points choose a
 * scope and share one routine, which loads the adapter intent and the route record, checks that
 * their shape is supported, and inspects the interface and route tables twice. Before clearing
 * anything it confirms that the journals are still the ones it judged. A stop names its blocker:
 * with an OK status the evidence speaks against clearing, with an error a step failed or its data
 * could not be relied on.
 */
#include "client/runtime/networkhost/recovery/absent_reconcile.h"

#include <chrono>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/routes/classify.h"

namespace vantora::networkhost::recovery {
namespace {

using inventory::ErrInterfaceIdentityUnavailable;
using inventory::ErrRouteSnapshotInvalid;
using inventory::ExistingRoute;
using inventory::interfaceIdentityMatches;
using inventory::InterfaceSnapshot;
using inventory::validInterfaceID;
using inventory::validInterfaceIndex;
using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryStale;
using routes::BoundRoute;
using routes::kOwnerEndpointBypass;
using routes::kOwnerTunnel;

constexpr std::chrono::milliseconds kReconcilePollInterval{250};
// The one destination a lab-scope route may have. It also stands in for the route when only an
// adapter intent was left behind.
constexpr std::string_view kLabDestination = "198.18.255.254/32";
constexpr std::string_view kLabAdapterPrefix = "VNL";
constexpr uint32_t kOperStatusDown = 2;
constexpr uint32_t kOperStatusNotPresent = 6;

// Ends a run: the report with its blocker and the error, if any.
AbsentReconcileResult Stop(AbsentLabRecoveryReport report, std::string_view blocker,
                           Status status = OkStatus()) {
  // The report is the caller's copy with whatever was filled in so far, such as the session id, so
  // a stopped run can still be tied to its session.
  report.blocker = std::string(blocker);
  return {std::move(report), std::move(status)};
}

bool GlobalUnicastV4(const netaddr::Address& address) {
  if (!address.Is4() || address.IsUnspecified() || address.IsLoopback() || address.IsLinkLocal()) {
    return false;
  }
  const auto bytes = address.As4();
  if ((bytes[0] & 0xf0) == 0xe0) return false;  // multicast
  return !(bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255);
}

bool IsPrefix(const netaddr::Prefix& prefix, std::string_view text) {
  auto want = netaddr::Prefix::Parse(text);
  // Text that does not parse matches nothing.
  return want && prefix == *want;
}

// A row whose device is gone while the interface row is retained counts as gone.
bool RetainedAbsent(const InterfaceSnapshot& row) {
  // Both conditions are needed: an adapter that is merely disabled or unplugged can also be down,
  // but its device is still there.
  return (row.OperStatus == kOperStatusDown || row.OperStatus == kOperStatusNotPresent) &&
         row.PnPState == inventory::kPnPAbsent;
}

// The interface table must show nothing of the recorded adapter; empty when it does not.
AbsentReconcileResult CheckInterfaces(const AbsentLabRecoveryReport& report,
                                      const std::vector<InterfaceSnapshot>& rows,
                                      const BoundRoute& binding,
                                      const std::optional<AdapterIntent>& intent) {
  std::set<std::string> ids;
  std::set<int64_t> indexes;
  for (const InterfaceSnapshot& row : rows) {
    // Validity and uniqueness are checked before retained rows are skipped, so even a row that
    // counts as gone can make the table unusable. Absence cannot be concluded from a table whose
    // identities are malformed or repeated.
    if (!validInterfaceIndex(row.Index) || !validInterfaceID(row.ID)) {
      return Stop(report, "interface_snapshot_invalid", ErrInterfaceIdentityUnavailable);
    }
    if (!ids.insert(row.ID).second || !indexes.insert(row.Index).second) {
      return Stop(report, "interface_snapshot_ambiguous", ErrInterfaceIdentityUnavailable);
    }
    if (RetainedAbsent(row)) continue;
    // The identity is compared first because the recorded adapter would normally match the name,
    // index and prefix checks too. The order decides the blocker, and WorthWaiting waits for a
    // recorded adapter to go but not for a reused name or index.
    if (row.ID == binding.InterfaceID) return Stop(report, "recorded_adapter_present");
    if (intent && row.Alias == intent->name) return Stop(report, "adapter_alias_reused");
    if (row.Index == binding.InterfaceIndex) return Stop(report, "interface_index_reused");
    // Any live adapter with the managed prefix blocks, even one unrelated to this record, and
    // letter case is ignored: "vnl7" counts.
    if (strings::StartsWithIgnoreAsciiCase(row.Alias, kLabAdapterPrefix)) {
      return Stop(report, "lab_adapter_present");
    }
  }
  return {report, OkStatus()};
}

// The route table must hold none of the recorded routes, except a kept endpoint bypass that
// is still exactly as it was found.
AbsentReconcileResult CheckRoutes(const AbsentLabRecoveryReport& report,
                                  const std::vector<ExistingRoute>& rows,
                                  const std::vector<InterfaceSnapshot>& interfaces,
                                  const BoundRoute& binding,
                                  const std::optional<RecoveryRecord>& record, bool profile) {
  // Counts kept bypass rows over the whole table, and starts from zero again in each pass.
  int kept = 0;
  for (const ExistingRoute& row : rows) {
    if (!row.Destination.IsMasked()) {
      return Stop(report, "route_snapshot_invalid", ErrRouteSnapshotInvalid);
    }
    if (Status s = inventory::validateExistingRoute(row); !s) {
      return Stop(report, "route_snapshot_invalid", s);
    }
    // In lab scope a route to the recorded destination blocks on whatever interface it lies.
    // `record` may be empty here, so it is not touched before this branch has ended.
    if (!profile) {
      if (row.Destination == binding.Route.Destination) {
        return Stop(report, "lab_destination_present");
      }
      continue;
    }
    for (size_t i = 0; i < record->routes.size(); ++i) {
      const BoundRoute& journaled = record->routes[i];
      if (journaled.Route.Destination != row.Destination) continue;
      // Only route 0, the endpoint bypass, can be kept, and only when its checkpoint says so and
      // the row has the same route identity. The size test guards the access to the first
      // checkpoint.
      const bool kept_bypass =
          i == 0 && record->checkpoints.size() > 0 && record->checkpoints[0].stage == kStageKeep &&
          routes::routeIdentityOf(journaled) == routes::routeIdentityOfExisting(row);
      if (!kept_bypass || !interfaceIdentityMatches(journaled.InterfaceID, row.InterfaceID)) {
        return Stop(report, "profile_destination_present");
      }
      // Interface indexes can be reassigned, so the recorded index must still lead to the recorded
      // interface in the table taken in this same pass.
      auto still = inventory::findInterfaceID(interfaces, journaled.InterfaceIndex);
      if (!still || !interfaceIdentityMatches(journaled.InterfaceID, *still)) {
        return Stop(report, "kept_endpoint_interface_changed");
      }
      // A second matching row leaves it unclear which one is the route that was found, so the run
      // stops.
      if (++kept > 1) return Stop(report, "kept_endpoint_ambiguous");
    }
  }
  return {report, OkStatus()};
}

// The interface snapshot of one inspection pass into `rows`; the end of the run when the context
// is done or the snapshot failed or came back empty.
std::optional<AbsentReconcileResult> PassInterfaces(const Context& ctx,
                                                    const AbsentReconcileSources& sources,
                                                    const AbsentLabRecoveryReport& report,
                                                    std::vector<InterfaceSnapshot>& rows) {
  if (Status s = ctx.Check(); !s) return Stop(report, "inspection_cancelled", s);
  auto interfaces = sources.interfaces(ctx);
  if (!interfaces) return Stop(report, "interface_snapshot_failed", interfaces.error());
  // An empty table would pass every absence check without proving anything, so it is treated as a
  // failed snapshot.
  if (interfaces->empty()) {
    return Stop(report, "interface_snapshot_empty", ErrInterfaceIdentityUnavailable);
  }
  rows = std::move(*interfaces);
  return std::nullopt;
}

// An adapter intent never bound to an interface, with no route record: the process that wrote
// it died between writing it and finding its adapter, so the adapter may never have come into
// being (the engine that would have made it died with that process). It is retired when two
// passes over the interface table show no live interface with its name and no live managed
// adapter at all; while one is there the intent stays pending.
AbsentReconcileResult ReconcileUnbound(const Context& ctx, const AbsentReconcileSources& sources,
                                       AbsentLabRecoveryReport report,
                                       const AdapterIntent& intent) {
  const std::filesystem::path& route_path = sources.journal->Path();
  auto record = sources.journal->Load();
  if (!record) return Stop(report, "journal_unreadable", record.error());
  // A route record beside an unbound intent means the session got further than the intent shows,
  // so the name check alone is not enough to retire it.
  if (record->has_value()) return Stop(report, "adapter_recovery_pending");
  report.session_id = intent.id;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<InterfaceSnapshot> interfaces;
    if (auto ended = PassInterfaces(ctx, sources, report, interfaces)) return *ended;
    // The intent holds no interface identity to look for, so only names can be compared.
    for (const InterfaceSnapshot& row : interfaces) {
      if (RetainedAbsent(row)) continue;
      if (strings::EqualsIgnoreAsciiCase(row.Alias, intent.name)) {
        return Stop(report, "adapter_recovery_pending");
      }
      if (strings::StartsWithIgnoreAsciiCase(row.Alias, kLabAdapterPrefix)) {
        return Stop(report, "lab_adapter_present");
      }
    }
  }
  // From here on both journals are read again, because another process may have bound the intent
  // or written a route record during the passes. An intent that has vanished also compares unequal
  // and stops the run as stale.
  if (Status s = ctx.Check(); !s) return Stop(report, "inspection_cancelled", s);
  auto intent_now = loadAdapterIntent(route_path);
  if (!intent_now) return Stop(report, "adapter_journal_changed", intent_now.error());
  if (*intent_now != intent) return Stop(report, "adapter_journal_changed", ErrRecoveryStale);
  auto record_now = sources.journal->Load();
  if (!record_now) return Stop(report, "route_journal_changed", record_now.error());
  if (record_now->has_value()) return Stop(report, "route_journal_changed", ErrRecoveryStale);
  if (Status s = clearAdapterIntent(route_path, intent); !s) {
    return Stop(report, "adapter_journal_clear_failed", s);
  }
  report.adapter_cleared = true;
  report.state = "clear";
  report.cleared = true;
  return {report, OkStatus()};
}

// Shared by the profile and lab scopes, which differ in the record shape they accept and in how
// routes are compared. Nothing is cleared until both inspection passes have ended without a
// blocker.
AbsentReconcileResult Reconcile(const Context& ctx, const AbsentReconcileSources& sources,
                                std::string_view scope) {
  AbsentLabRecoveryReport report;
  report.scope = std::string(scope);
  const bool profile = scope == kScopeProfile;
  if (sources.journal == nullptr || sources.routes == nullptr || !sources.interfaces) {
    return Stop(report, "recovery_dependency_missing", ErrRecoveryInvalid);
  }
  const std::filesystem::path& route_path = sources.journal->Path();
  auto loaded_intent = loadAdapterIntent(route_path);
  if (!loaded_intent) return Stop(report, "adapter_journal_unreadable", loaded_intent.error());
  const std::optional<AdapterIntent> intent = *loaded_intent;
  // Only a schema 2 intent is taken as bound to an interface, so other schemas must leave before
  // the interface id and index are used below.
  if (intent && intent->schema != 2) return ReconcileUnbound(ctx, sources, report, *intent);
  auto loaded_record = sources.journal->Load();
  if (!loaded_record) return Stop(report, "journal_unreadable", loaded_record.error());
  const std::optional<RecoveryRecord> record = *loaded_record;
  // With nothing recorded the state is "clear", but `cleared` is not set, so a caller can tell
  // this from a run that retired something. No snapshot is needed.
  if (!intent && !record) {
    report.state = "clear";
    return {report, OkStatus()};
  }
  if (record) report.session_id = record->id;

  // Profile scope needs both journals. Lab scope accepts an intent without a record, since the
  // case with neither has already returned, or a checkpointed record holding exactly one route.
  const bool supported = profile ? intent && record && absentProfileShape(*record, *intent)
                                 : !record || (record->schema == RecoveryCheckpointSchema &&
                                               record->routes.size() == 1);
  if (!supported) return Stop(report, "unsupported_recovery_scope");

  BoundRoute binding;
  if (!record) {
    // Builds the lab route that the intent implies, so the checks that follow work the same with
    // and without a record.
    binding.Route.Destination = *netaddr::Prefix::Parse(kLabDestination);
    binding.Route.Owner = std::string(kOwnerTunnel);
    binding.InterfaceID = intent->interface_id;
    binding.InterfaceIndex = intent->interface_index;
    report.session_id = intent->id;
  } else {
    // In a profile, route 0 is the bypass on another adapter. Route 1 is the first tunnel half,
    // and the shape check has already shown that both halves share its interface.
    binding = record->routes[profile ? 1 : 0];
  }
  // The record may spell the same id differently; without normalizing, the comparison with the
  // intent could report a false mismatch.
  binding.InterfaceID = inventory::normalizeInterfaceID(binding.InterfaceID);
  if (intent && (intent->interface_id != binding.InterfaceID ||
                 intent->interface_index != binding.InterfaceIndex)) {
    return Stop(report, "adapter_route_identity_mismatch");
  }
  // The lab route must lie directly on the tunnel adapter, so a gateway marks it as something this
  // scope does not handle.
  if (!profile && (binding.Route.Owner != kOwnerTunnel ||
                   !IsPrefix(binding.Route.Destination, kLabDestination) || binding.Gateway)) {
    return Stop(report, "unsupported_recovery_scope");
  }

  // Each pass must be free of blockers, so an adapter or route that shows up only in the second
  // one still keeps the journals. Interfaces are read before routes because the kept bypass is
  // resolved against them.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<InterfaceSnapshot> interfaces;
    if (auto ended = PassInterfaces(ctx, sources, report, interfaces)) return *ended;
    // Most findings come with an OK status, so the blocker has to be tested as well; testing the
    // status alone would let the run go on to clear the journals.
    if (auto seen = CheckInterfaces(report, interfaces, binding, intent);
        !seen.status || !seen.report.blocker.empty()) {
      return seen;
    }
    auto rows = sources.routes->SnapshotRoutes(ctx);
    if (!rows) return Stop(report, "route_snapshot_failed", rows.error());
    if (auto seen = CheckRoutes(report, *rows, interfaces, binding, record, profile);
        !seen.status || !seen.report.blocker.empty()) {
      return seen;
    }
  }

  if (Status s = ctx.Check(); !s) return Stop(report, "inspection_cancelled", s);
  auto intent_now = loadAdapterIntent(route_path);
  if (!intent_now) return Stop(report, "adapter_journal_changed", intent_now.error());
  // Clearing is justified only for the intent that was inspected. This comparison also catches an
  // intent that appeared where there was none.
  if (*intent_now != intent) return Stop(report, "adapter_journal_changed", ErrRecoveryStale);
  // Without a record there is nothing to hand to ClearExpected, so the journal is read again to
  // make sure that none was written in the meantime.
  if (!record) {
    auto record_now = sources.journal->Load();
    if (!record_now) return Stop(report, "route_journal_changed", record_now.error());
    if (record_now->has_value()) {
      return Stop(report, "route_journal_changed", ErrRecoveryStale);
    }
  } else if (Status s = sources.journal->ClearExpected(*record); !s) {
    return Stop(report, "journal_clear_failed", s);
  }
  // The route record goes first. If clearing the intent then fails, a later run through
  // ReconcileAbsentOwnedIPv4 can still handle the lone intent in lab scope; the reverse order
  // could leave a profile record without an intent, which is refused as unsupported.
  if (intent) {
    if (Status s = clearAdapterIntent(route_path, *intent); !s) {
      return Stop(report, "adapter_journal_clear_failed", s);
    }
    report.adapter_cleared = true;
  }
  report.state = "clear";
  report.cleared = true;
  return {report, OkStatus()};
}

// Blockers that a session still being torn down produces; worth waiting out.
bool WorthWaiting(const AbsentReconcileResult& result) {
  // Errors and lab-scope results end the wait at once. Reused names or indexes are also left out,
  // as they do not come from a teardown still in progress.
  const std::string& blocker = result.report.blocker;
  return result.status && result.report.state != "clear" && result.report.scope == kScopeProfile &&
         (blocker == "profile_destination_present" || blocker == "recorded_adapter_present" ||
          blocker == "lab_adapter_present");
}

}  // namespace

// Accepts exactly three routes in a fixed order: the endpoint bypass, then the two tunnel halves.
// Reconcile relies on this order when it picks route 1 as the tunnel binding and treats route 0 as
// the one that may be kept.
bool absentProfileShape(const RecoveryRecord& record, const AdapterIntent& intent) {
  if (record.schema != RecoveryCheckpointSchema || record.routes.size() != 3 ||
      intent.schema != 2) {
    return false;
  }
  const BoundRoute& bypass = record.routes[0];
  const netaddr::Prefix& endpoint = bypass.Route.Destination;
  // The bypass must be a single IPv4 host on an interface that differs from the tunnel in both id
  // and index; a bypass through the tunnel itself would not be one.
  if (bypass.Route.Owner != kOwnerEndpointBypass || !endpoint.address().Is4() ||
      endpoint.bits() != 32 || !GlobalUnicastV4(endpoint.address()) ||
      inventory::normalizeInterfaceID(bypass.InterfaceID) == intent.interface_id ||
      bypass.InterfaceIndex == intent.interface_index) {
    return false;
  }
  // Together the halves cover all of IPv4, 0 to 127 and 128 to 255 in the first octet, and being
  // longer than a /0 they win over the default route without replacing it.
  constexpr std::string_view kHalves[] = {"0.0.0.0/1", "128.0.0.0/1"};
  for (size_t i = 0; i < 2; ++i) {
    const BoundRoute& half = record.routes[i + 1];
    if (half.Route.Owner != kOwnerTunnel || !IsPrefix(half.Route.Destination, kHalves[i]) ||
        half.Route.Gateway || half.Gateway ||
        inventory::normalizeInterfaceID(half.InterfaceID) != intent.interface_id ||
        half.InterfaceIndex != intent.interface_index) {
      return false;
    }
  }
  return true;
}

AbsentReconcileResult ReconcileAbsentProfileIPv4(const Context& ctx,
                                                 const AbsentReconcileSources& sources) {
  return Reconcile(ctx, sources, kScopeProfile);
}

AbsentReconcileResult ReconcileAbsentTunLab(const Context& ctx,
                                            const AbsentReconcileSources& sources) {
  return Reconcile(ctx, sources, kScopeTunLab);
}

AbsentReconcileResult ReconcileAbsentOwnedIPv4(const Context& ctx,
                                               const AbsentReconcileSources& sources) {
  // This scope appears only in reports that end before a choice is made; otherwise the report
  // carries the profile or lab scope.
  AbsentLabRecoveryReport owned;
  owned.scope = std::string(kScopeOwned);
  if (sources.journal == nullptr) {
    return Stop(owned, "recovery_dependency_missing", ErrRecoveryInvalid);
  }
  auto record = sources.journal->Load();
  if (!record) return Stop(owned, "journal_unreadable", record.error());
  // The route count only picks the path. The chosen routine loads the journal again and checks the
  // full shape, so a three-route record of another form is still refused.
  if (record->has_value() && (*record)->routes.size() == 3) {
    return ReconcileAbsentProfileIPv4(ctx, sources);
  }
  return ReconcileAbsentTunLab(ctx, sources);
}

AbsentReconcileResult WaitReconcileAbsentOwnedIPv4(const Context& ctx,
                                                   const AbsentReconcileSources& sources) {
  // Holds the last result worth waiting on. The loop has no limit of its own and runs until the
  // outcome changes or the context ends, so a deadline has to come with the context.
  std::optional<AbsentReconcileResult> waited;
  for (;;) {
    AbsentReconcileResult result = ReconcileAbsentOwnedIPv4(ctx, sources);
    // The context ended between a wait and the next look: what still blocks is what the last
    // look saw, not the cancellation.
    if (waited && result.report.blocker == "inspection_cancelled") {
      waited->status = result.status;
      return *waited;
    }
    if (!WorthWaiting(result)) return result;
    waited = result;
    // When the context ends during the pause, the report keeps the blocker just seen and only the
    // status tells of the interruption.
    if (Status s = SleepFor(ctx, kReconcilePollInterval); !s) {
      result.status = s;
      return result;
    }
  }
}

Result<std::string> AbsentReportJSON(const AbsentLabRecoveryReport& report) {
  vantora::json::Writer w;
  // The session id and the blocker are left out when empty, so a reader must treat them as
  // optional, while the two flags are written even when false.
  w.Field("schema", report.schema)
      .Field("scope", report.scope)
      .Field("state", report.state)
      .FieldOmitEmpty("sessionId", report.session_id)
      .Field("cleared", report.cleared)
      .Field("adapterCleared", report.adapter_cleared)
      .FieldOmitEmpty("blocker", report.blocker);
  return w.Dump();
}

}  // namespace vantora::networkhost::recovery
