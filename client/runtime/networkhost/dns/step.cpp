/*
 * Moves one family's DNS setting from the plan's Before to its Desired and back, with the journal
 * written ahead of the setting. Four flags carry progress between calls: prepared_ admits Apply,
 * published_ gives Rollback something to undo, applied_ allows the write back, and closed_ ends
 * the step. record_ follows what the step wrote to the journal, so comparing it with a fresh load
 * tells whether the journal is still this step's own.
 */
#include "client/runtime/networkhost/dns/step.h"

#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/plan.h"

namespace vantora::networkhost::dns {

using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryPending;
using journal::ErrRecoveryStale;

DNSStep::DNSStep(std::shared_ptr<DNSMutator> mutator, std::shared_ptr<DNSRecoveryJournal> journal,
                 DNSRecoveryRecord record)
    : mutator_(std::move(mutator)), journal_(std::move(journal)), record_(std::move(record)) {}

std::string DNSStep::Name() const { return "dns " + record_.Plan.Before.Family; }

Status DNSStep::JournalHoldsRecord() const {
  Result<std::optional<DNSRecoveryRecord>> loaded = journal_->Load();
  if (!loaded) return loaded.error();
  if (!loaded->has_value() || **loaded != record_) return ErrRecoveryStale;
  return OkStatus();
}

Status DNSStep::Prepare(const Context& ctx) {
  if (Status live = ctx.Check(); !live) return live;
  // The constructor takes both pointers unchecked, so the null checks must precede their first use
  // below.
  if (prepared_ || closed_ || !mutator_ || !journal_) return ErrRecoveryInvalid;
  if (Status s = validateDNSRecoveryRecord(record_); !s) return s;
  Result<std::optional<DNSRecoveryRecord>> loaded = journal_->Load();
  if (!loaded) return loaded.error();
  // Another change of this family is outstanding.
  if (loaded->has_value()) return ErrRecoveryPending;
  Result<DNSConfiguration> live = mutator_->ReadDNS(ctx, record_.Plan.Before);
  if (!live) return live.error();
  if (Status s = validateDNSConfiguration(*live); !s) return s;
  if (!sameDNSConfiguration(*live, record_.Plan.Before)) return ErrDNSOwnershipConflict;
  prepared_ = true;
  return OkStatus();
}

Status DNSStep::Apply(const Context& ctx) {
  if (!prepared_ || published_ || closed_) return ErrRecoveryInvalid;
  if (Status live = ctx.Check(); !live) return live;
  if (Status s = journal_->Begin(record_); !s) return s;
  // Set before the write is tried: if CompareAndSetDNS fails, Rollback still settles the journal
  // instead of returning early.
  published_ = true;
  if (Status s = mutator_->CompareAndSetDNS(ctx, record_.Plan.Before, record_.Plan.Desired); !s) {
    return s;
  }
  // Set before MarkApplied, so that a failed marking does not take away Rollback's permission to
  // write Before back.
  applied_ = true;
  Result<DNSRecoveryRecord> marked = journal_->MarkApplied(ctx, record_);
  if (!marked) return marked.error();
  // Later journal checks compare with the applied record; keeping the intent record would make
  // them return ErrRecoveryStale.
  record_ = std::move(*marked);
  return OkStatus();
}

Status DNSStep::Verify(const Context& ctx) {
  if (!applied_ || closed_) return ErrDNSApplyUncertain;
  if (Status s = JournalHoldsRecord(); !s) return s;
  Result<DNSConfiguration> live = mutator_->ReadDNS(ctx, record_.Plan.Desired);
  if (!live) return live.error();
  if (Status s = validateDNSConfiguration(*live); !s) return s;
  if (!sameDNSConfiguration(*live, record_.Plan.Desired)) return ErrDNSOwnershipConflict;
  return JournalHoldsRecord();
}

Status DNSStep::Rollback(const Context& ctx) {
  if (!published_ || closed_) return OkStatus();
  if (Status s = JournalHoldsRecord(); !s) return s;
  Result<DNSConfiguration> live = mutator_->ReadDNS(ctx, record_.Plan.Before);
  if (!live) return live.error();
  Result<std::string_view> decision = DNSRestoreDecision(record_.Plan, *live);
  if (!decision) return decision.error();
  if (*decision == kDecisionRestore) {
    // The desired servers are live, but this step never saw its own change confirmed: it does
    // not write, and the journal stays for recovery.
    if (!applied_) return ErrDNSApplyUncertain;
    // The journal may have changed during the live read, so it is checked again before the write.
    if (Status s = JournalHoldsRecord(); !s) return s;
    if (Status s = ctx.Check(); !s) return s;
    if (Status s = mutator_->CompareAndSetDNS(ctx, record_.Plan.Desired, record_.Plan.Before);
        !s) {
      return s;
    }
    // ClearRestored gets the setting as read after the write; the earlier value still shows
    // Desired.
    live = mutator_->ReadDNS(ctx, record_.Plan.Before);
    if (!live) return live.error();
  }
  if (Status s = journal_->ClearRestored(record_, *live); !s) return s;
  // Reached only when the clear succeeded. After a failed clear, a repeated Rollback that finds
  // Before live clears without writing again.
  closed_ = true;
  return OkStatus();
}

}  // namespace vantora::networkhost::dns
