/*
 * Brings the network journals of an earlier run back to clear, in a fixed order: DNS, then routes
 * and adapter, then the optional egress filter. One exclusive lifecycle lease covers the whole
 * run. The journals are loaded once at the start, and later steps compare fresh loads with that
 * snapshot, so a change made meanwhile stops the run. The first step that fails ends it with a
 * named blocker and its error, and the report keeps what earlier phases recorded. The report can
 * then be written as JSON.
 */
#include "client/runtime/networkhost/coordinator/owned_recovery.h"

#include <set>
#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/networkhost/dns/inactive.h"
#include "client/runtime/networkhost/dns/watched_journal.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/gate.h"
#include "client/runtime/networkhost/recovery/watched_journal.h"

namespace vantora::networkhost::coordinator {
namespace {

using journal::ErrRecoveryBlocked;
using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryStale;
using recovery::AdapterIntent;
using recovery::RecoveryRecord;

using WatchedList = std::vector<std::shared_ptr<const recovery::WatchedJournal>>;

// What the run saw of the journals before it changed anything.
struct FirstSnapshot {
  // An empty optional means the journal held no record, which is a valid state that later
  // comparisons can match. A journal that cannot be read never ends up here, since the run stops
  // instead.
  std::optional<filter::TrafficFilterRecoveryRecord> filter;
  std::optional<RecoveryRecord> route;
  std::optional<AdapterIntent> adapter;
  std::vector<std::optional<dns::DNSRecoveryRecord>> dns;  // in target order

  // One family with a record is enough to run the DNS phase, which then covers all targets.
  bool AnyDNS() const {
    for (const auto& record : dns) {
      if (record) return true;
    }
    return false;
  }
};

// Serves a single run, since the snapshot, report and blocker build up in its members. Steps
// return a Status made by Fail, which stores the blocker, and Go and Held turn it into a result
// through Stop. The context and dependencies are held by reference and must outlive the object.
class Run {
 public:
  Run(const Context& ctx, const OwnedNetworkRecoveryDependencies& deps, bool allow_dns_restore)
      : ctx_(ctx), deps_(deps), allow_dns_restore_(allow_dns_restore) {}

  // Dependencies are checked and the final gate is built before the lease is requested, so a bad
  // setup is refused without ever holding it.
  OwnedNetworkRecoveryResult Go() {
    if (Status s = CheckDependencies(); !s) return Stop(s);
    WatchedList watched;
    for (const dns::DNSRecoveryTarget& target : targets_) {
      watched.push_back(std::make_shared<dns::WatchedDNSJournal>(target.Journal));
    }
    auto final_gate = deps_.Filter ? recovery::RecoveryGate::NewWithTrafficFilter(
                                         deps_.Routes, deps_.Filter, watched)
                                   : recovery::RecoveryGate::NewWithDNS(deps_.Routes, watched);
    if (!final_gate) return Stop("recovery_paths_invalid", final_gate.error());

    auto lease = deps_.Lifecycle->Begin(ctx_, ownership::kLifecycleRecover);
    if (!lease) return Stop("lifecycle_not_exclusive", lease.error());
    // Held reports failure by returning a result, so its early stops reach the release below just
    // as success does.
    OwnedNetworkRecoveryResult result = Held(*final_gate, watched);
    (*lease)->Release();
    return result;
  }

 private:
  // Only the state and blocker are set here; DNS and route reports gathered so far stay in the
  // result.
  OwnedNetworkRecoveryResult Stop(std::string_view blocker, const Error& error) {
    report_.Blocker = std::string(blocker);
    report_.State = "blocked";
    return {report_, error};
  }
  // A stop already carrying its blocker in `blocker_`.
  OwnedNetworkRecoveryResult Stop(const Status& status) { return Stop(blocker_, status.error()); }

  // The one-argument Stop reads blocker_, so a Status handed to it has to come from here. One made
  // any other way would be reported under an empty or earlier blocker.
  Status Fail(std::string_view blocker, const Error& error) {
    blocker_ = std::string(blocker);
    return error;
  }

  Status CheckDependencies() {
    if (!deps_.Lifecycle || !deps_.Routes || !deps_.RouteRead || !deps_.Interfaces ||
        deps_.DNS.empty() || deps_.DNS.size() > 2) {
      return Fail("recovery_dependency_missing", ErrRecoveryInvalid);
    }
    targets_ = deps_.DNS;
    std::set<std::string> families;
    for (const dns::DNSRecoveryTarget& target : targets_) {
      // Each family may appear once: with two IPv4 targets the second insert returns false and the
      // list is refused. Together with the size check this leaves one target, or one for each
      // family.
      if (!target.Journal || !target.Mutator ||
          (target.Family != dns::kFamilyIPv4 && target.Family != dns::kFamilyIPv6) ||
          !families.insert(target.Family).second) {
        return Fail("recovery_targets_invalid", ErrRecoveryInvalid);
      }
    }
    // The filter's journal and its absence audit come as a pair. The journal is cleared only
    // through the audit, and an audit without a journal has no record to check.
    if (deps_.Filter && !deps_.FilterAbsent) {
      return Fail("filter_audit_missing", ErrRecoveryInvalid);
    }
    if (!deps_.Filter && deps_.FilterAbsent) {
      return Fail("filter_path_missing", ErrRecoveryInvalid);
    }
    return OkStatus();
  }

  // The run under the "recover" lease.
  OwnedNetworkRecoveryResult Held(const recovery::RecoveryGate& final_gate,
                                  const WatchedList& watched) {
    if (Status s = TakeFirstSnapshot(); !s) return Stop(s);
    // Without any DNS record the phase is skipped and report_.DNS stays empty, so the JSON has no
    // dns field.
    if (first_.AnyDNS()) {
      if (Status s = RecoverDNS(); !s) return Stop(s);
    }
    if (Status s = CheckStable(); !s) return Stop(s);

    // The sources borrow raw pointers; the shared pointers in deps_ keep the objects alive during
    // the wait.
    recovery::AbsentReconcileSources sources{deps_.Routes.get(), deps_.RouteRead.get(),
                                             deps_.Interfaces};
    recovery::AbsentReconcileResult routes = recovery::WaitReconcileAbsentOwnedIPv4(ctx_, sources);
    // Stored before the status is looked at, so a blocked run still shows how far the routes got.
    report_.Routes = routes.report;
    if (!routes.status) return Stop("route_adapter_recovery_incomplete", routes.status.error());
    // An OK status alone is not enough: the run goes on only when the report itself says clear.
    if (routes.report.state != "clear") {
      return Stop("route_adapter_recovery_incomplete", ErrRecoveryBlocked);
    }

    // This gate leaves the filter out on purpose of order: DNS and routes must be admitted as
    // clear while the filter's journal still exists, and only then is the filter retired. The
    // final gate, which includes the filter when there is one, would be too early here.
    auto network_gate = recovery::RecoveryGate::NewWithDNS(deps_.Routes, watched);
    if (!network_gate) return Stop("final_admission_blocked", network_gate.error());
    if (Status s = network_gate->Allow(ctx_); !s) return Stop("final_admission_blocked", s.error());

    if (deps_.Filter) {
      if (Status s = RetireFilter(); !s) return Stop(s);
    }
    if (Status s = final_gate.Allow(ctx_); !s) return Stop("final_admission_blocked", s.error());
    report_.State = "clear";
    report_.Blocker.clear();
    return {report_, OkStatus()};
  }

  Status TakeFirstSnapshot() {
    if (deps_.Filter) {
      auto record = deps_.Filter->Load();
      if (!record) return Fail("filter_journal_unreadable", record.error());
      first_.filter = *record;
    }
    auto route = deps_.Routes->Load();
    if (!route) return Fail("route_journal_unreadable", route.error());
    first_.route = *route;
    // The adapter intent has no dependency of its own; it is located through the route journal's
    // path.
    auto adapter = recovery::loadAdapterIntent(deps_.Routes->Path());
    if (!adapter) return Fail("adapter_journal_unreadable", adapter.error());
    first_.adapter = *adapter;
    for (const dns::DNSRecoveryTarget& target : targets_) {
      auto record = target.Journal->Load();
      if (!record) return Fail("dns_journal_unreadable", record.error());
      first_.dns.push_back(*record);
    }
    return OkStatus();
  }

  // The route journal and adapter intent as they are now must be the first snapshot's.
  Result<bool> NetworkJournalsUnchanged() {
    auto route = deps_.Routes->Load();
    if (!route) return Fail("route_journal_unreadable", route.error());
    auto adapter = recovery::loadAdapterIntent(deps_.Routes->Path());
    if (!adapter) return Fail("adapter_journal_unreadable", adapter.error());
    // Optionals are compared whole: two empty ones are equal, while a record that appeared or
    // vanished counts as a change just like an edited one.
    return *route == first_.route && *adapter == first_.adapter;
  }

  Status RecoverDNS() {
    // The scope of the DNS work comes from these two records. If either is missing or they do not
    // fit together, it is unknown which interface the DNS records concern, so nothing is touched.
    if (!first_.route || !first_.adapter ||
        !recovery::absentProfileShape(*first_.route, *first_.adapter)) {
      return Fail("dns_scope_checkpoint_missing", ErrRecoveryInvalid);
    }
    const dns::DNSRecoveryScope scope{first_.route->id, first_.adapter->interface_id,
                                      first_.adapter->interface_index};
    auto inactive = dns::dnsTargetsInactive(ctx_, scope, targets_, deps_.InactiveDNS);
    if (!inactive) return Fail("inactive_dns_snapshot_unavailable", inactive.error());

    dns::DNSRecoveryOutcome<dns::DNSRecoverySetReport> outcome;
    // Inactive targets are retired and active ones go through recovery, so allow_dns_restore_
    // matters only in the second branch. Both get the held form of the lifecycle acquire, because
    // Go already has the lease.
    if (*inactive) {
      outcome = dns::RetireInactiveDNSSet(ctx_, scope, targets_, GuardedInactiveReader(),
                                          dns::HeldLifecycleAcquire());
    } else {
      outcome = dns::RecoverDNSSet(ctx_, scope, targets_, allow_dns_restore_,
                                   dns::HeldLifecycleAcquire());
    }
    report_.DNS = outcome.report;
    if (outcome.error) return Fail("dns_recovery_incomplete", *outcome.error);
    if (outcome.report.State != dns::kStateClear) {
      return Fail("dns_recovery_incomplete", ErrRecoveryBlocked);
    }
    return OkStatus();
  }

  // The inactive reader for the retirement: it answers only while the route journal and the
  // adapter intent that fixed the DNS scope are still exactly as first seen.
  dns::InactiveDNSReader GuardedInactiveReader() {
    // The lambda captures this, so it may be used only while the run exists. It returns plain
    // errors and does not call Fail, since RecoverDNS puts its own blocker on whatever the
    // retirement reports.
    return [this](const Context& ctx,
                  const dns::DNSConfiguration& selector) -> Result<dns::InactiveDNSSnapshot> {
      auto route = deps_.Routes->Load();
      if (!route) return route.error();
      auto adapter = recovery::loadAdapterIntent(deps_.Routes->Path());
      if (!adapter) return adapter.error();
      // Presence is tested as well as equality, because two missing records would compare equal
      // and yet fix no scope.
      if (!*route || !*adapter || *route != first_.route || *adapter != first_.adapter) {
        return ErrRecoveryStale;
      }
      if (!deps_.InactiveDNS) return ErrRecoveryInvalid;
      return deps_.InactiveDNS(ctx, selector);
    };
  }

  Status CheckStable() {
    if (Status s = ctx_.Check(); !s) return Fail("cancelled", s.error());
    // The error is passed on as it is because the comparison has already stored its blocker
    // through Fail.
    auto unchanged = NetworkJournalsUnchanged();
    if (!unchanged) return unchanged.error();
    if (!*unchanged) return Fail("network_journal_changed", ErrRecoveryStale);
    for (const dns::DNSRecoveryTarget& target : targets_) {
      auto record = target.Journal->Load();
      if (!record) return Fail("dns_journal_unreadable", record.error());
      // By now each DNS journal must be empty, either cleared by the DNS phase or empty from the
      // start. If the snapshot held no DNS record and one was written since, the run stops here
      // before touching routes.
      if (record->has_value()) return Fail("dns_journal_changed", ErrRecoveryStale);
    }
    return OkStatus();
  }

  Status RetireFilter() {
    auto record = deps_.Filter->Load();
    if (!record) return Fail("filter_journal_unreadable", record.error());
    // The journal is read again because the DNS and route phases ran in between. Two empty loads
    // match and end in the OK below; a record that differs from the first one is never cleared.
    if (*record != first_.filter) return Fail("filter_journal_changed", ErrRecoveryStale);
    if (!*record) return OkStatus();
    // The clearing is given the exact record just compared, together with the audit that has to
    // find its objects gone.
    if (Status s = deps_.Filter->ClearAbsent(ctx_, **record, deps_.FilterAbsent); !s) {
      return Fail("filter_retirement_unconfirmed", s.error());
    }
    return OkStatus();
  }

  const Context& ctx_;
  const OwnedNetworkRecoveryDependencies& deps_;
  const bool allow_dns_restore_;
  std::vector<dns::DNSRecoveryTarget> targets_;
  FirstSnapshot first_;
  OwnedNetworkRecoveryReport report_;
  std::string blocker_;
};

}  // namespace

OwnedNetworkRecoveryResult RecoverOwnedNetwork(const Context& ctx,
                                               const OwnedNetworkRecoveryDependencies& deps,
                                               bool allowDNSRestore) {
  return Run(ctx, deps, allowDNSRestore).Go();
}

// Phases that were not reached leave their field out, so a run stopped at its dependencies gives
// just schema, scope, state and blocker. The routes report arrives as finished JSON text and is
// inserted raw; if it cannot be built, its error replaces the whole output.
Result<std::string> OwnedNetworkRecoveryReportJSON(const OwnedNetworkRecoveryReport& report) {
  vantora::json::Writer w;
  w.Field("schema", report.Schema).Field("scope", report.Scope).Field("state", report.State);
  if (report.DNS) w.Field("dns", dns::DNSRecoverySetReportJSON(*report.DNS));
  if (report.Routes) {
    auto routes = recovery::AbsentReportJSON(*report.Routes);
    if (!routes) return routes.error();
    w.Raw("routes", *routes);
  }
  w.FieldOmitEmpty("blocker", report.Blocker);
  return w.Dump();
}

}  // namespace vantora::networkhost::coordinator
