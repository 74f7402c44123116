/*
 * Arms, verifies and releases a crash guard while keeping its journal record and the installed
 * filters in step. Arming writes the record before the filters go in, and releasing clears it only
 * after they are gone, so a stop in between leaves a record to recover from. These operations take
 * a lifecycle lease before they read the journal. A state other than the expected one is returned
 * as an error, not repaired.
 */
#include "client/runtime/networkhost/crashguard/controller.h"

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/strings/ascii.h"

namespace vantora::networkhost::crashguard {

using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryPending;
using journal::ErrRecoveryStale;

Result<std::unique_ptr<CrashGuardController>> CrashGuardController::New(
    std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
    std::shared_ptr<const recovery::RecoveryGate> gate, std::shared_ptr<CrashGuardJournal> journal,
    std::shared_ptr<CrashGuardBackend> backend) {
  if (!lifecycle || !gate || !journal || !backend) return ErrRecoveryInvalid;
  const auto watched = gate->WatchedPaths();
  if (watched.empty()) return ErrRecoveryInvalid;
  // Release asks the gate while this journal still holds its record, so the journal must not be
  // one of the paths the gate watches. Paths that differ only in the case of ASCII letters count
  // as the same.
  for (const auto& path : watched) {
    if (strings::EqualsIgnoreAsciiCase(path.string(), journal->Path().string())) {
      return ErrRecoveryInvalid;
    }
  }
  return std::unique_ptr<CrashGuardController>(new CrashGuardController(
      std::move(lifecycle), std::move(gate), std::move(journal), std::move(backend)));
}

CrashGuardController::CrashGuardController(std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
                                           std::shared_ptr<const recovery::RecoveryGate> gate,
                                           std::shared_ptr<CrashGuardJournal> journal,
                                           std::shared_ptr<CrashGuardBackend> backend)
    : lifecycle_(std::move(lifecycle)),
      gate_(std::move(gate)),
      journal_(std::move(journal)),
      backend_(std::move(backend)) {}

Result<CrashGuardInventory> CrashGuardController::Inspect(const Context& ctx,
                                                          const CrashGuardRecord& record) {
  if (Status s = ctx.Check(); !s) return s.error();
  auto inventory = backend_->Inspect(ctx, record);
  if (!inventory) return inventory.error();
  // Refuses a value outside the known states, so callers can compare the result with those states
  // alone.
  if (!validCrashGuardInventory(*inventory)) return ErrTrafficFilterUnconfirmed;
  // Checked again because the context may have ended during the inspection; its result is then not
  // used.
  if (Status s = ctx.Check(); !s) return s.error();
  return inventory;
}

Status CrashGuardController::JournalHolds(const CrashGuardRecord& record) {
  auto current = journal_->Load();
  if (!current) return current.error();
  // A missing record is as stale as a different one. The emptiness test has to come first, since
  // the comparison reads the stored record.
  if (!current->has_value() || **current != record) return ErrRecoveryStale;
  return OkStatus();
}

// Journal and store are read in turn: journal, inventory, journal, inventory, journal. The record
// must be the same in all three reads and the guard complete in both inspections, so a change
// between two reads is noticed.
Status CrashGuardController::Verify(const Context& ctx, const CrashGuardRecord& record) {
  for (int pass = 0; pass < 2; ++pass) {
    if (Status s = JournalHolds(record); !s) return s;
    auto inventory = Inspect(ctx, record);
    if (!inventory) return inventory.error();
    if (*inventory != kInventoryComplete) return ErrTrafficFilterUnconfirmed;
  }
  if (Status s = JournalHolds(record); !s) return s;
  return ctx.Check();
}

Status CrashGuardController::Arm(const Context& ctx, const CrashGuardRecord& record) {
  if (Status s = validateCrashGuardRecord(record); !s) return s;
  auto lease = lifecycle_->Begin(ctx, ownership::kLifecycleConnect);
  if (!lease) return lease.error();
  if (Status s = gate_->Allow(ctx); !s) return s;
  auto current = journal_->Load();
  if (!current) return current.error();
  // Any record blocks arming, even one equal to the new one; it has to be released first.
  if (current->has_value()) return ErrRecoveryPending;
  auto inventory = Inspect(ctx, record);
  if (!inventory) return inventory.error();
  if (*inventory != kInventoryAbsent) return ErrTrafficFilterUnconfirmed;
  // The journal comes first: a crash from here on leaves a record of what may be installed.
  if (Status s = journal_->WriteIntent(record); !s) return s;
  // If the install fails, the intent stays in the journal. Release can then clear it, even when no
  // filters are installed.
  if (Status s = backend_->InstallAtomic(ctx, record); !s) return s;
  return Verify(ctx, record);
}

Status CrashGuardController::VerifyUnder(const Context& ctx, std::string_view operation) {
  auto lease = lifecycle_->Begin(ctx, operation);
  if (!lease) return lease.error();
  auto current = journal_->Load();
  if (!current) return current.error();
  // The record to check comes from the journal, so with an empty journal there is nothing to
  // verify and that is an error.
  if (!current->has_value()) return ErrRecoveryInvalid;
  return Verify(ctx, **current);
}

Status CrashGuardController::VerifyAfterCrash(const Context& ctx) {
  return VerifyUnder(ctx, ownership::kLifecycleRecover);
}

Status CrashGuardController::VerifyBeforeTunnel(const Context& ctx) {
  return VerifyUnder(ctx, ownership::kLifecycleStop);
}

Status CrashGuardController::Release(const Context& ctx, std::string_view confirmation) {
  // Checked before the lease, so a wrong confirmation touches neither the lifecycle nor the
  // journal.
  if (confirmation != kReleaseConfirmation) return ErrRecoveryInvalid;
  auto lease = lifecycle_->Begin(ctx, ownership::kLifecycleRecover);
  if (!lease) return lease.error();
  if (Status s = gate_->Allow(ctx); !s) return s;
  auto current = journal_->Load();
  if (!current) return current.error();
  if (!current->has_value()) return ErrRecoveryInvalid;
  const CrashGuardRecord record = **current;
  auto inventory = Inspect(ctx, record);
  if (!inventory) return inventory.error();
  if (*inventory == kInventoryConflict) return ErrTrafficFilterUnconfirmed;
  // The journal is read again after the inspection, so nothing is deleted on the strength of a
  // record that has since been replaced or cleared.
  if (Status s = JournalHolds(record); !s) return s;
  // A guard that is already absent goes straight to clearing the journal; a partial one is retired
  // like a complete one.
  if (*inventory != kInventoryAbsent) {
    if (Status s = gate_->Allow(ctx); !s) return s;
    if (Status s = backend_->RetireAtomic(ctx, record); !s) return s;
  }
  // The journal goes only after the guard is proven gone, twice.
  return journal_->ClearAbsent(
      ctx, record, [this](const Context& audit_ctx, const CrashGuardRecord& audited) -> Status {
        // The audit asks the gate and the store again instead of relying on the earlier answers,
        // and any state but absent makes it fail.
        if (Status s = gate_->Allow(audit_ctx); !s) return s;
        auto now = Inspect(audit_ctx, audited);
        if (!now) return now.error();
        if (*now != kInventoryAbsent) return ErrTrafficFilterUnconfirmed;
        return OkStatus();
      });
}

}  // namespace vantora::networkhost::crashguard
