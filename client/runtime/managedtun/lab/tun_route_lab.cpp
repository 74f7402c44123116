/*
 * Runs one owned host route through a lab adapter and records the outcome in a single report that
 * later stages add to. Control goes from the configured entry points through the preflight to the
 * core, which opens the journal, passes the recovery gate and checks the route table before the
 * adapter lab starts. The adapter lab calls back into the exercise, which opens a journaled route
 * session, holds it and closes it while the adapter is still up. Error codes follow a
 * first-one-wins rule, so the report names the earliest failure. Once the journal is open, each
 * way out of the core ends with a check of both journals, which can still turn a success into a
 * failure.
 */
#include "client/runtime/managedtun/lab/tun_route_lab.h"

#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/inventory/preflight.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/gate.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/routes/plan.h"
#include "client/runtime/networkhost/session/route_session.h"
#include "client/runtime/managedtun/lab/route_self_test.h"

namespace vantora::managedtun::lab {
namespace {

namespace inventory = networkhost::inventory;
namespace recovery = networkhost::recovery;
namespace routes = networkhost::routes;
namespace session = networkhost::session;

// Shared by the identity failures of the exercise; the report's code tells which one it was.
const Error ErrInterfaceIdentityUnavailable{"interface_identity_unavailable"};

// Keeps the earliest code: after "route_session_failed", a record found by the final check sets
// JournalState to "pending" but leaves the code alone.
void SetFirst(TunRouteLabReport& report, std::string_view code) {
  if (report.Error.empty()) report.Error = std::string(code);
}

// The final look at the route journal: a record still there, or a journal that cannot be read,
// leaves the run unsuccessful.
void CheckRouteJournal(const recovery::RecoveryJournal& journal, TunRouteLabReport& report) {
  // Load has three outcomes: an error, a record, or success with an empty optional. Only the last
  // counts as clear, and it leaves Success as the run set it.
  Result<std::optional<recovery::RecoveryRecord>> record = journal.Load();
  if (!record) {
    report.JournalState = std::string(kJournalUnknown);
    report.Success = false;
    SetFirst(report, "journal_read_failed");
  } else if (record->has_value()) {
    report.JournalState = std::string(kJournalPending);
    report.Success = false;
    SetFirst(report, "recovery_pending");
  } else {
    report.JournalState = std::string(kJournalClear);
  }
}

// The final look at both journals: whatever the run did, a journal still holding a record
// leaves the run unsuccessful.
void CheckJournals(const recovery::RecoveryJournal* journal, const std::filesystem::path& path,
                   TunRouteLabReport& report) {
  // The adapter half runs even without a route journal, since it loads its own record from the
  // path.
  if (journal != nullptr) CheckRouteJournal(*journal, report);
  checkAdapterJournal(report, recovery::loadAdapterIntent(path));
}

// Reads the journal back instead of relying on what the session reported. The record must hold
// exactly one checkpoint, in the applied stage, and its first route must equal the bound one in
// full, interface included. A read error or an empty journal counts as not applied.
bool CheckpointShowsApplied(const recovery::RecoveryJournal& journal,
                            const routes::BoundRoute& route) {
  Result<std::optional<recovery::RecoveryRecord>> record = journal.Load();
  if (!record || !record->has_value()) return false;
  const recovery::RecoveryRecord& r = **record;
  return r.schema == 2 && r.checkpoints.size() == 1 && r.checkpoints[0].stage == kCheckpointApplied &&
         !r.routes.empty() && r.routes[0] == route;
}

// The exercise the adapter lab runs while its adapter is up: bind the lab route to it through a
// journaled route session, prove the checkpoint, hold, and close the session again.
struct RouteExercise {
  // The reference members borrow from the core's frame, so the exercise must not outlive that
  // call.
  const std::filesystem::path& path;
  recovery::RecoveryJournal& journal;
  const inventory::InterfaceSnapshotFunc& interfaces;
  std::shared_ptr<routes::RouteMutator> mutator;
  const LabHold& hold;
  TunRouteLabReport& report;
  // Lets the core tell an adapter lab that succeeded without calling the exercise from one that
  // really tested the route.
  bool ran = false;

  // Finds the adapter's interface, compares it with the adapter intent, then opens, checks, holds
  // and closes the route session. Each failure sets its report code before the error goes back to
  // the adapter lab.
  Status Run(const Context& ctx, const std::string& adapter, platform::ProcessId engine) {
    ran = true;
    Result<std::vector<inventory::InterfaceSnapshot>> rows = interfaces(ctx);
    if (!rows) {
      SetFirst(report, "interface_snapshot_failed");
      return rows.error();
    }
    const inventory::InterfaceSnapshot* mine = nullptr;
    for (const inventory::InterfaceSnapshot& row : *rows) {
      // The scan goes on after a match so that a second interface with the same alias is noticed;
      // picking either could bind the route to the wrong one.
      if (row.Alias != adapter) continue;
      if (mine != nullptr) {
        SetFirst(report, "adapter_identity_ambiguous");
        return ErrInterfaceIdentityUnavailable;
      }
      // Points into `rows`, which therefore has to stay alive and unchanged until the route is
      // bound.
      mine = &row;
    }
    if (mine == nullptr || !inventory::validInterfaceIndex(mine->Index) ||
        !inventory::validInterfaceID(mine->ID)) {
      SetFirst(report, "adapter_identity_missing");
      return ErrInterfaceIdentityUnavailable;
    }
    Result<std::optional<recovery::AdapterIntent>> intent = recovery::loadAdapterIntent(path);
    if (!intent) {
      SetFirst(report, "adapter_checkpoint_unreadable");
      return intent.error();
    }
    // Only a record that exists is compared; with no intent the exercise goes on. Name, ID and
    // index must all agree, because an index alone may come to mean another interface.
    if (intent->has_value()) {
      const recovery::AdapterIntent& i = **intent;
      if (i.schema != 2 || i.name != adapter || i.interface_id != mine->ID ||
          i.interface_index != mine->Index) {
        SetFirst(report, "adapter_checkpoint_mismatch");
        return ErrInterfaceIdentityUnavailable;
      }
    }
    // Filled in before the session starts, so a failed start still reports which route was meant.
    report.Route = routes::BoundRoute{
        .Route = {.Destination = *netaddr::Prefix::Parse(kLabDestination),
                  .Owner = std::string(routes::kOwnerTunnel)},
        .InterfaceIndex = mine->Index,
        .InterfaceID = mine->ID};
    session::RouteSessionStart started =
        session::StartRouteSession(ctx, &journal, {report.Route}, mutator);
    // Copied ahead of the error check to keep the steps of a failed start in the report.
    report.Apply = started.report;
    if (!started.error) {
      SetFirst(report, "route_session_failed");
      return started.error.error();
    }
    // A failed check does not return here: the session is open, so control must still reach Close.
    // It only skips the hold.
    report.CheckpointVerified = CheckpointShowsApplied(journal, report.Route);
    // Starts as success so that a skipped or empty hold is not taken for a cancelled one.
    Status held = OkStatus();
    if (report.CheckpointVerified && hold) held = hold(ctx, engine);
    // The close gets a deadline of its own: the lab's context may have ended (that may be why
    // the hold returned), and a close without any bound could keep the adapter up for ever.
    ScopedContext close = WithTimeout(Context::Background(), kRouteSessionCloseBudget);
    routes::TransactionResult closed = started.session->Close(close.ctx);
    report.Cleanup = closed.report;
    // The close is judged before the hold, so when both fail the report says
    // "route_cleanup_failed", the one that may leave a route behind.
    if (!closed.error) {
      SetFirst(report, "route_cleanup_failed");
      return closed.error.error();
    }
    // Whatever error the hold returns gets this one code; finishLabReport swaps it for the calling
    // lab's own.
    if (!held) {
      SetFirst(report, kLabHoldCancelled);
      return held.error();
    }
    if (!report.CheckpointVerified) {
      SetFirst(report, "applied_checkpoint_unconfirmed");
      return Error("applied_checkpoint_unconfirmed");
    }
    return OkStatus();
  }
};

// The lab route as the report writes it: the bound route, or before the exercise bound one the
// same members all empty, the destination as "" rather than the empty prefix's 0.0.0.0/0.
json::Writer LabRouteJSON(const routes::BoundRoute& route) {
  if (route != routes::BoundRoute{}) return routes::BoundRouteJSON(route);
  json::Writer spec;
  spec.Field("destination", "").Field("owner", "").Field("gateway", "");
  json::Writer w;
  w.Field("route", spec).Field("interfaceIndex", 0).Field("gateway", "");
  return w;
}

}  // namespace

json::Writer TunRouteLabReportJSON(const TunRouteLabReport& report) {
  json::Writer w;
  w.Field("schema", report.Schema)
      .Field("scope", report.Scope)
      .Field("success", report.Success)
      .Field("adapter", LabReportJSON(report.Adapter))
      .Field("route", LabRouteJSON(report.Route))
      .Field("apply", routes::TransactionReportJSON(report.Apply))
      .Field("cleanup", routes::TransactionReportJSON(report.Cleanup))
      .Field("checkpointVerified", report.CheckpointVerified)
      .Field("packetObserved", report.PacketObserved)
      .FieldOmitEmpty("roundTripVerified", report.RoundTripVerified)
      .FieldOmitEmpty("udpRoundTripVerified", report.UDPRoundTripVerified)
      .FieldOmitEmpty("dnsTransportVerified", report.DNSTransportVerified)
      .FieldOmitEmpty("dnsHijackVerified", report.DNSHijackVerified)
      .FieldOmitEmpty("dnsDestinationPort", report.DNSDestinationPort);
  // These two are optionals, so a measured false is written and only an unset value is left out.
  if (report.DNSAssociationReady) w.Field("dnsAssociationReady", *report.DNSAssociationReady);
  if (report.DNSFixtureSeen) w.Field("dnsFixtureSeen", *report.DNSFixtureSeen);
  w.FieldOmitEmpty("dnsExchangeError", report.DNSExchangeError);
  // Writes the nested report by recursion, which ends at a report with no alternate of its own; a
  // cycle of these pointers would never end.
  if (report.DNSAlternatePort) {
    w.Field("dnsAlternatePort", TunRouteLabReportJSON(*report.DNSAlternatePort));
  }
  w.Field("journal", report.Journal)
      .Field("journalState", report.JournalState)
      .Field("adapterJournalState", report.AdapterJournalState)
      .FieldOmitEmpty("error", report.Error);
  return w;
}

// The order matters: the journal, the gate and the table check all come before `adapter_run`, so a
// refusal leaves no adapter or route to remove.
TunRouteLabReport runTunRouteLab(const Context& ctx, const std::filesystem::path& engines,
                                 const std::filesystem::path& journal_path,
                                 const LabAdapterRun& adapter_run,
                                 const inventory::InterfaceSnapshotFunc& interfaces,
                                 std::shared_ptr<routes::RouteMutator> mutator,
                                 const std::vector<LabHold>& holds) {
  TunRouteLabReport report;
  report.Journal = journal_path.string();
  // Stays "unknown" until the final check has looked.
  report.JournalState = std::string(kJournalUnknown);
  std::shared_ptr<recovery::RecoveryJournal> journal;
  // Both journal checks run on every way out once they are armed.
  auto finish = [&]() -> TunRouteLabReport {
    CheckJournals(journal.get(), journal_path, report);
    return report;
  };
  Result<std::unique_ptr<recovery::RecoveryJournal>> opened =
      recovery::RecoveryJournal::New(journal_path);
  if (!opened) {
    // There is no journal object for `finish` to check, so the adapter half is checked through
    // this call instead.
    refuseJournalPath(report, journal_path, recovery::loadAdapterIntent(journal_path));
    return report;
  }
  journal = std::move(*opened);
  Result<recovery::RecoveryGate> gate = recovery::RecoveryGate::New(journal);
  if (!gate || !gate->Allow(ctx)) {
    report.Error = "recovery_gate_blocked";
    return finish();
  }
  // Must come before the mutator is moved into the exercise below.
  Result<std::vector<inventory::ExistingRoute>> table = mutator->SnapshotRoutes(ctx);
  if (!table) {
    report.Error = "route_snapshot_failed";
    return finish();
  }
  if (labDestinationRouted(*table)) {
    report.Error = std::string(kLabDestinationOccupied);
    return finish();
  }
  // The exercise keeps a reference to its hold, so the empty one needs a lifetime beyond this
  // expression; a temporary would dangle.
  static const LabHold kNoHold;
  RouteExercise exercise{.path = journal_path,
                         .journal = *journal,
                         .interfaces = interfaces,
                         .mutator = std::move(mutator),
                         .hold = holds.empty() ? kNoHold : holds.front(),
                         .report = report,
                         .ran = false};
  // The exercise writes to other members of the same report during this call; Adapter itself is
  // assigned only on return.
  report.Adapter = adapter_run(
      ctx, engines,
      [&](const Context& c, const std::string& adapter, platform::ProcessId engine) {
        return exercise.Run(c, adapter, engine);
      });
  // An empty Error is required too, so a code set during the exercise fails the run even if the
  // adapter lab reports success.
  report.Success = exercise.ran && report.Adapter.Success && report.CheckpointVerified &&
                   report.Cleanup.Phase == routes::kPhaseClosed && report.Error.empty();
  // Used only when nothing more exact was recorded, for example when the adapter never came up and
  // the exercise did not run.
  if (!report.Success) SetFirst(report, "adapter_lab_failed");
  return finish();
}

void checkAdapterJournal(TunRouteLabReport& report,
                         const Result<std::optional<recovery::AdapterIntent>>& intent) {
  if (!intent) {
    report.AdapterJournalState = std::string(kJournalUnknown);
  } else if (intent->has_value()) {
    report.AdapterJournalState = std::string(kJournalPending);
  } else {
    report.AdapterJournalState = std::string(kJournalClear);
  }
  // One test covers both "unknown" and "pending". A run that had succeeded until here ends with
  // Success false and "adapter_recovery_pending".
  if (report.AdapterJournalState != kJournalClear) {
    report.Success = false;
    SetFirst(report, "adapter_recovery_pending");
  }
}

void refuseJournalPath(TunRouteLabReport& report, const std::filesystem::path& journal,
                       const Result<std::optional<recovery::AdapterIntent>>& adapter_intent) {
  report.Journal = journal.string();
  report.JournalState = std::string(kJournalUnknown);
  report.Success = false;
  // Set before the adapter check, so a pending adapter record shows in AdapterJournalState without
  // replacing this code.
  SetFirst(report, "journal_path_invalid");
  checkAdapterJournal(report, adapter_intent);
}

bool startLabReport(TunRouteLabReport& report, std::string_view scope,
                    const std::filesystem::path& journal) {
  report.Scope = std::string(scope);
  report.Journal = journal.string();
  // Differs from "unknown": a preflight refusal ends the run before either journal is touched.
  report.JournalState = std::string(kJournalNotChecked);
  if (inventory::Preflight().Ready) return true;
  report.Error = "network_preflight_failed";
  return false;
}

void finishLabReport(TunRouteLabReport& report, std::string_view scope, bool verified,
                     std::string_view not_verified) {
  report.Scope = std::string(scope);
  // Can only lower the verdict; `verified` does not rescue a run whose cleanup or journals failed.
  report.Success = report.Success && verified;
  // Other codes, such as "route_cleanup_failed", pass through unchanged.
  if (report.Error == kLabHoldCancelled) report.Error = std::string(not_verified);
}

TunRouteLabReport runConfiguredTunRouteLab(const Context& ctx,
                                           const std::filesystem::path& engines,
                                           const std::filesystem::path& journal,
                                           const LabConfigMaker& make_config,
                                           const LabHold& hold) {
  if (TunRouteLabReport refused; !startLabReport(refused, kTunRouteLabScope, journal)) {
    return refused;
  }
  // Captures by reference, which holds because the core calls it before returning. It passes on
  // the same journal path the core uses, so both look at the same adapter intent.
  LabAdapterRun adapter_run = [&](const Context& c, const std::filesystem::path& folder,
                                  const LabExercise& exercise) {
    return runJournaledAdapterLabConfig(c, folder, exercise, journal, make_config);
  };
  std::vector<LabHold> holds;
  // An empty function is left out, so the core falls back to its own empty hold.
  if (hold) holds.push_back(hold);
  return runTunRouteLab(ctx, engines, journal, adapter_run, inventory::SnapshotInterfaces,
                        std::make_shared<routes::SystemRouteMutator>(), holds);
}

TunRouteLabReport runDiagnosticTunRouteLab(const Context& ctx,
                                           const std::filesystem::path& engines,
                                           const std::filesystem::path& journal,
                                           const LabHold& hold) {
  return runConfiguredTunRouteLab(ctx, engines, journal, labConfig, hold);
}

TunRouteLabReport RunTunRouteLab(const Context& ctx, const std::filesystem::path& engines,
                                 const std::filesystem::path& journal) {
  // The null hold becomes an empty function: the route is closed as soon as its checkpoint has
  // been checked.
  return runDiagnosticTunRouteLab(ctx, engines, journal, nullptr);
}

TunRouteLabReport RunHeldTunRouteLab(const Context& ctx, const std::filesystem::path& engines,
                                     const std::filesystem::path& journal) {
  // The timer ending is success; the context ending first is its error.
  return runDiagnosticTunRouteLab(
      ctx, engines, journal,
      [](const Context& c, platform::ProcessId) -> Status { return SleepFor(c, kLabHold); });
}

}  // namespace vantora::managedtun::lab
