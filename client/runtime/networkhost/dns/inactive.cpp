/*
 * Decides whether recorded DNS changes went away with their interface and, if so, removes their
 * journals. dnsTargetsInactive reduces the reader's answers for a set to one yes or no.
 * RetireInactiveDNSSet holds the lifecycle and works in two passes: the first loads, scopes and
 * judges the journals through inactiveDNSRestored, the second removes them. The records loaded by
 * the first pass are kept in seen, which the second pass compares with the journals before each
 * removal, so the passes cannot be merged or swapped.
 */
#include "client/runtime/networkhost/dns/inactive.h"

#include <optional>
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

// The report of a journal removed for a vanished interface.
DNSRecoveryReport RetiredFamily(const DNSRecoveryRecord& record) {
  // Restored stays at its default, because the journal goes without a DNS setting being written
  // back.
  return {.Scope = std::string(kScopeInactiveDNSRetirement),
          .ID = record.ID,
          .State = std::string(kStateClear),
          .Cleared = true};
}

}  // namespace

Result<bool> dnsTargetsInactive(const Context& ctx, const DNSRecoveryScope& scope,
                                const std::vector<DNSRecoveryTarget>& targets,
                                const InactiveDNSReader& observe) {
  if (!observe) return false;
  // Unset means no journal has been observed yet, which is different from an interface observed as
  // present.
  std::optional<bool> absent;
  for (const DNSRecoveryTarget& target : targets) {
    if (!target.Journal) return ErrRecoveryInvalid;
    auto loaded = target.Journal->Load();
    if (!loaded) return loaded.error();
    if (!loaded->has_value()) continue;
    const DNSRecoveryRecord& record = **loaded;
    // Scope comes before observation, so a foreign record's selector does not reach the reader.
    if (!dnsRecordInScope(record, scope, target.Family)) return ErrDNSOwnershipConflict;
    Result<InactiveDNSSnapshot> seen = observe(ctx, record.Plan.Before);
    if (!seen) return seen.error();
    // One family's interface gone and the other's present cannot both be true.
    if (absent && *absent != seen->InterfaceAbsent) return ErrDNSOwnershipConflict;
    absent = seen->InterfaceAbsent;
  }
  return absent.value_or(false);
}

Status inactiveDNSRestored(const DNSRecoveryRecord& record, const InactiveDNSSnapshot& snapshot) {
  if (!snapshot.InterfaceAbsent) return ErrDNSOwnershipConflict;
  if (snapshot.ConfigurationPresent) {
    Result<std::string_view> decision = DNSRestoreDecision(record.Plan, snapshot.Configuration);
    if (!decision) return decision.error();
    if (*decision == kDecisionAlreadyRestored) return OkStatus();
    // The vanished interface still lists this system's servers.
    return ErrRecoveryPending;
  }
  const DNSConfiguration& before = record.Plan.Before;
  if (before.Origin == kOriginAutomatic && before.Servers.empty()) return OkStatus();
  // The interface had servers of its own and nothing shows them back.
  return ErrRecoveryBlocked;
}

DNSRecoveryOutcome<DNSRecoverySetReport> RetireInactiveDNSSet(
    const Context& ctx, const DNSRecoveryScope& scope,
    const std::vector<DNSRecoveryTarget>& targets, const InactiveDNSReader& observe,
    const DNSAcquire& acquire) {
  DNSRecoverySetReport report{.Scope = std::string(kScopeInactiveDNSRetirement)};
  // The report is captured by reference, so a stop in the second pass hands over the progress made
  // up to then.
  auto blocked = [&](std::string_view blocker, Error error) {
    return BlockedOutcome(report, blocker, std::move(error));
  };
  auto blocked_by = [&](const DNSSetBlock& block) { return blocked(block.blocker, block.error); };
  if (!observe || !acquire || targets.empty() || targets.size() > 2 ||
      !validDNSRecoveryScope(scope)) {
    return blocked("inactive_scope_invalid", ErrRecoveryInvalid);
  }
  if (!validDNSTargets(targets, /*need_mutator=*/false)) {
    return blocked("inactive_targets_invalid", ErrRecoveryInvalid);
  }
  DNSRelease release;
  if (auto block = acquireSetLifecycle(ctx, acquire, release)) return blocked_by(*block);
  // From here each return gives the lifecycle back, blocked or not.
  ReleaseOnExit released(std::move(release));

  // One slot per target at the same index; an empty slot means that target has no journal.
  SeenJournals seen(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    if (auto block = admitJournal(ctx, targets[i], seen[i])) return blocked_by(*block);
    if (!seen[i]) continue;
    if (!dnsRecordInScope(*seen[i], scope, targets[i].Family)) {
      return blocked("inactive_scope_conflict", ErrDNSOwnershipConflict);
    }
    Result<InactiveDNSSnapshot> observed = observe(ctx, seen[i]->Plan.Before);
    if (!observed) return blocked("inactive_snapshot_unavailable", observed.error());
    if (Status restored = inactiveDNSRestored(*seen[i], *observed); !restored) {
      return blocked("persisted_dns_unresolved", restored.error());
    }
  }

  for (size_t i = 0; i < targets.size(); ++i) {
    // The whole set is compared before each removal, not just the journal about to go.
    if (auto block = checkJournalsUnchanged(targets, seen)) return blocked_by(*block);
    if (seen[i]) {
      // A copy, because the slot is reset before the report entry is built from the record.
      const DNSRecoveryRecord record = *seen[i];
      if (Status cleared = targets[i].Journal->ClearInactive(ctx, record, observe); !cleared) {
        return blocked("inactive_retirement_unconfirmed", cleared.error());
      }
      // The emptied slot now matches the removed journal; left filled, the next comparison would
      // take our own removal for a foreign change.
      seen[i].reset();
      report.Families.push_back(RetiredFamily(record));
    }
    // Targets without a journal count too, so a set with nothing on disk still completes 2 of 2.
    ++report.Completed;
  }

  if (auto block = checkSetFinished(ctx, targets, seen)) return blocked_by(*block);
  report.State = std::string(kStateClear);
  return {report, std::nullopt};
}

}  // namespace vantora::networkhost::dns
