/*
 * Brings DNS recovery journals to an end by comparing the live settings with each recorded plan,
 * and writes the old settings back only where a confirmed change is still in place. RecoverDNSSet
 * first takes the lifecycle lease, then runs an admission pass that keeps every record it finds in
 * `seen`. A second pass hands each target to ReconcileDNSRecovery, which loads, reads and decides
 * afresh. `seen` ties the passes together: the journals are checked against it before each target,
 * and an entry is emptied once its journal is gone.
 */
#include "client/runtime/networkhost/dns/recovery.h"

#include <string>
#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/plan.h"
#include "client/runtime/networkhost/dns/set_checks.h"

namespace vantora::networkhost::dns {
namespace {

using journal::ErrRecoveryBlocked;
using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryPending;
using journal::ErrRecoveryStale;

// Both parts must hold. A record of another schema counts as unconfirmed even if its stage says
// applied, so it is not written back, though its journal can still be cleared when the old
// settings are already live.
bool AppliedRecord(const DNSRecoveryRecord& record) {
  return record.Schema == 2 && record.Stage == kStageApplied;
}

// What the admission pass decides for one target whose journal holds `record`: nothing
// (already restored, or a restore that is admitted) or the block that the execution pass
// would meet on its first look.
std::optional<DNSSetBlock> AdmitFamily(const Context& ctx, const DNSRecoveryTarget& target,
                                       const DNSRecoveryScope& scope,
                                       const DNSRecoveryRecord& record, bool allowRestore) {
  // ReconcileDNSRecovery does not look at the scope itself, so this is where a record from another
  // scope or family is stopped, before its settings are even read.
  if (!dnsRecordInScope(record, scope, target.Family)) {
    return DNSSetBlock{"recovery_scope_conflict", ErrDNSOwnershipConflict};
  }
  Result<DNSConfiguration> live = target.Mutator->ReadDNS(ctx, record.Plan.Before);
  if (!live) return DNSSetBlock{"snapshot_unavailable", live.error()};
  Result<std::string_view> decision = DNSRestoreDecision(record.Plan, *live);
  if (!decision) return DNSSetBlock{"configuration_conflict", decision.error()};
  // This comes before the stage and permission checks because nothing needs writing: an
  // unconfirmed record, or a caller that forbids restores, does not stop a journal from being
  // retired.
  if (*decision == kDecisionAlreadyRestored) return std::nullopt;
  if (!AppliedRecord(record)) return DNSSetBlock{"apply_unconfirmed", ErrDNSApplyUncertain};
  if (!allowRestore) return DNSSetBlock{"restore_not_admitted", ErrRecoveryPending};
  return std::nullopt;
}

}  // namespace

vantora::json::Writer DNSRecoveryReportJSON(const DNSRecoveryReport& report) {
  vantora::json::Writer w;
  w.Field("schema", report.Schema)
      .Field("scope", report.Scope)
      .FieldOmitEmpty("id", report.ID)
      .Field("state", report.State)
      .Field("restored", report.Restored)
      .Field("cleared", report.Cleared)
      .FieldOmitEmpty("blocker", report.Blocker);
  return w;
}

vantora::json::Writer DNSRecoverySetReportJSON(const DNSRecoverySetReport& report) {
  vantora::json::Writer w;
  w.Field("schema", report.Schema)
      .Field("scope", report.Scope)
      .Field("state", report.State)
      .Field("completed", report.Completed);
  // Families are added only in the second pass, so a set blocked during admission is written
  // without this field.
  if (!report.Families.empty()) {
    std::vector<vantora::json::Writer> families;
    for (const DNSRecoveryReport& family : report.Families) {
      families.push_back(DNSRecoveryReportJSON(family));
    }
    w.Array("families", families);
  }
  w.FieldOmitEmpty("blocker", report.Blocker);
  return w;
}

DNSAcquire HeldLifecycleAcquire() {
  return [](const Context& ctx) -> Result<DNSRelease> {
    if (Status live = ctx.Check(); !live) return live.error();
    // The release is a callable that does nothing, not an empty DNSRelease, because calling an
    // empty std::function throws.
    return DNSRelease([] {});
  };
}

DNSRecoveryOutcome<DNSRecoveryReport> ReconcileDNSRecovery(
    const Context& ctx, const std::shared_ptr<DNSRecoveryJournal>& journal,
    const std::shared_ptr<DNSMutator>& mutator, bool allowRestore) {
  DNSRecoveryReport report{.Scope = std::string(kScopeDNSRecovery)};
  // Captures the report by reference, so a failure carries what was filled in before it. If the
  // journal cannot be retired after a restore, for instance, Restored is already true.
  auto blocked = [&](std::string_view blocker, Error error) {
    return BlockedOutcome(report, blocker, std::move(error));
  };
  if (Status live = ctx.Check(); !live) return blocked("cancelled", live.error());
  if (!journal || !mutator) return blocked("dependency_unavailable", ErrRecoveryInvalid);

  auto loaded = journal->Load();
  if (!loaded) return blocked("journal_unreadable", loaded.error());
  // With no journal there is nothing to undo: the mutator is not called, and Cleared stays false
  // because this call removed nothing.
  if (!loaded->has_value()) {
    report.State = std::string(kStateClear);
    return {report, std::nullopt};
  }
  const DNSRecoveryRecord record = **loaded;
  report.ID = record.ID;

  Result<DNSConfiguration> live = mutator->ReadDNS(ctx, record.Plan.Before);
  if (!live) return blocked("snapshot_unavailable", live.error());
  Result<std::string_view> decision = DNSRestoreDecision(record.Plan, *live);
  if (!decision) return blocked("configuration_conflict", decision.error());

  if (*decision == kDecisionRestore) {
    // Only a change this system saw confirmed is its own to undo.
    if (!AppliedRecord(record)) return blocked("apply_unconfirmed", ErrDNSApplyUncertain);
    if (!allowRestore) return blocked("restore_not_admitted", ErrRecoveryPending);
    // The live read lies between the first load and the write, and the journal may have changed
    // meanwhile. The write goes ahead only if the record is still there and equal in full.
    auto again = journal->Load();
    if (!again) return blocked("journal_unreadable", again.error());
    if (!again->has_value() || **again != record) {
      return blocked("journal_changed", ErrRecoveryStale);
    }
    if (Status s = ctx.Check(); !s) return blocked("cancelled", s.error());
    // Desired is passed as the setting expected to be live and Before as its replacement, so the
    // write is tied to the state the decision was based on.
    if (Status set = mutator->CompareAndSetDNS(ctx, record.Plan.Desired, record.Plan.Before);
        !set) {
      return blocked("restore_unconfirmed", set.error());
    }
    // A successful write is not taken as proof; the settings are read again and must now count as
    // restored. Reusing `live` also matters further down, where ClearRestored must get the
    // settings as they are after the write.
    live = mutator->ReadDNS(ctx, record.Plan.Before);
    if (!live) return blocked("snapshot_unavailable", live.error());
    Result<std::string_view> after = DNSRestoreDecision(record.Plan, *live);
    if (!after || *after != kDecisionAlreadyRestored) {
      return blocked("restore_unconfirmed", ErrDNSApplyUncertain);
    }
    report.Restored = true;
  }

  // Stopping here leaves the journal in place. If the old settings are still live on the next run,
  // it goes straight to clearing, with no second write.
  if (Status s = ctx.Check(); !s) return blocked("cancelled", s.error());
  if (Status cleared = journal->ClearRestored(record, *live); !cleared) {
    return blocked("journal_retirement_failed", cleared.error());
  }
  report.State = std::string(kStateClear);
  report.Cleared = true;
  return {report, std::nullopt};
}

DNSRecoveryOutcome<DNSRecoverySetReport> RecoverDNSSet(
    const Context& ctx, const DNSRecoveryScope& scope,
    const std::vector<DNSRecoveryTarget>& targets, bool allowRestore, const DNSAcquire& acquire) {
  DNSRecoverySetReport report{.Scope = std::string(kScopeDNSRecoverySet)};
  auto blocked = [&](std::string_view blocker, Error error) {
    return BlockedOutcome(report, blocker, std::move(error));
  };
  auto blocked_by = [&](const DNSSetBlock& block) { return blocked(block.blocker, block.error); };
  if (Status live = ctx.Check(); !live) return blocked("cancelled", live.error());
  if (!acquire || targets.empty() || targets.size() > 2 || !validDNSRecoveryScope(scope)) {
    return blocked("recovery_scope_invalid", ErrRecoveryInvalid);
  }
  if (!validDNSTargets(targets, /*need_mutator=*/true)) {
    return blocked("recovery_targets_invalid", ErrRecoveryInvalid);
  }
  DNSRelease release;
  if (auto block = acquireSetLifecycle(ctx, acquire, release)) return blocked_by(*block);
  ReleaseOnExit released(std::move(release));

  // Admission: nothing is written until every journal of the set is known to be recoverable.
  SeenJournals seen(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    if (auto block = admitJournal(ctx, targets[i], seen[i])) return blocked_by(*block);
    // A target without a journal has nothing to admit but still goes through the second pass,
    // where it comes back clear and counts towards Completed.
    if (!seen[i]) continue;
    if (auto block = AdmitFamily(ctx, targets[i], scope, *seen[i], allowRestore)) {
      return blocked_by(*block);
    }
  }

  for (size_t i = 0; i < targets.size(); ++i) {
    // All the set's journals are checked before each target, not just the next one, so a change to
    // either stops the remaining work.
    if (auto block = checkJournalsUnchanged(targets, seen)) return blocked_by(*block);
    DNSRecoveryOutcome<DNSRecoveryReport> family =
        ReconcileDNSRecovery(ctx, targets[i].Journal, targets[i].Mutator, allowRestore);
    // Added before the outcome is examined, so the report also shows the family that failed.
    report.Families.push_back(family.report);
    if (family.error) return blocked("family_recovery_incomplete", *family.error);
    if (family.report.State != kStateClear) {
      return blocked("family_recovery_incomplete", ErrRecoveryBlocked);
    }
    // This family's journal is gone now, so the expected state becomes "none". If the old record
    // stayed here, the next check would see a difference that this run made itself and block the
    // second family.
    seen[i].reset();
    ++report.Completed;
  }

  // Every journal was cleared above; one that is back belongs to somebody else.
  if (auto block = checkSetFinished(ctx, targets, seen)) return blocked_by(*block);
  report.State = std::string(kStateClear);
  return {report, std::nullopt};
}

}  // namespace vantora::networkhost::dns
