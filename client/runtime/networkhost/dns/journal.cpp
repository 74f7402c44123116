/*
 * Lays the DNS rules over a generic file journal and so drives the record through its life. Begin
 * creates it, MarkApplied replaces it with its applied form, and ClearRestored or ClearInactive
 * removes it once the old setting is accounted for. The caller passes the record it believes is on
 * disk, and replacement or removal goes ahead only while the file still matches. Arguments are
 * checked before any file is touched.
 */
#include "client/runtime/networkhost/dns/journal.h"

#include <string>
#include <utility>

#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/journal_file.h"
#include "client/runtime/networkhost/dns/inactive.h"
#include "client/runtime/networkhost/dns/plan.h"

namespace vantora::networkhost::dns {
namespace {

using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryPending;
using journal::ErrRecoveryStale;
using journal::WhenAbsent;
using Journal = journal::Journal<DNSRecoveryRecord>;

journal::JournalOptions Options(std::filesystem::path path) {
  journal::JournalOptions o;
  o.path = std::move(path);
  o.max_bytes = kMaxDNSRecoveryBytes;
  o.create_prefix = ".vantora-dns-";
  o.replace_prefix = ".vantora-dns-checkpoint-";
  o.create_makes_folder = true;
  // The file is read again once the new one is finished, so a writer that changed it while
  // this one was writing is never overwritten.
  o.replace_rechecks = true;
  return o;
}

journal::JournalCodec<DNSRecoveryRecord> Codec() {
  return {.encode = encodeDNSRecoveryRecord,
          .decode = decodeDNSRecoveryRecord,
          .validate = validateDNSRecoveryRecord};
}

}  // namespace

DNSRecoveryJournal::DNSRecoveryJournal(std::filesystem::path path)
    : journal_(Options(std::move(path)), Codec()) {}

Result<std::optional<DNSRecoveryRecord>> DNSRecoveryJournal::Load() const {
  return journal_.Load();
}

Status DNSRecoveryJournal::Begin(const DNSRecoveryRecord& record) {
  if (Status s = validateDNSRecoveryRecord(record); !s) return s;
  // The record has to exist before the live change, so a journal cannot start out as applied;
  // schema 1 and schema 2 with "intent" get through.
  if (record.Stage == kStageApplied) return ErrRecoveryInvalid;
  return journal_.CreateOnce(record);
}

Result<DNSRecoveryRecord> DNSRecoveryJournal::MarkApplied(const Context& ctx,
                                                          const DNSRecoveryRecord& expected) {
  if (Status s = validateDNSRecoveryRecord(expected); !s) return s.error();
  if (expected.Stage == kStageApplied) return ErrRecoveryInvalid;
  DNSRecoveryRecord next = expected;
  // Schema and stage change together, because validation accepts a stage only under schema 2. The
  // copy carries id and plan over unchanged.
  next.Schema = 2;
  next.Stage = std::string(kStageApplied);
  if (Status s = journal_.Replace(ctx, next, Journal::Expect(expected), WhenAbsent::kStale); !s) {
    return s.error();
  }
  return next;
}

Status DNSRecoveryJournal::ClearRestored(const DNSRecoveryRecord& expected,
                                         const DNSConfiguration& current) {
  if (Status s = validateDNSRecoveryRecord(expected); !s) return s;
  // The live setting is judged against the caller's record alone; the file is compared afterwards,
  // as part of the removal.
  auto decision = DNSRestoreDecision(expected.Plan, current);
  if (!decision) return decision.error();
  // The live setting still shows this system's servers: the old one has to be written back
  // before the journal may go.
  if (*decision == kDecisionRestore) return ErrRecoveryPending;
  return journal_.Remove(Journal::Expect(expected), WhenAbsent::kStale);
}

Status DNSRecoveryJournal::ClearInactive(const Context& ctx, const DNSRecoveryRecord& expected,
                                         const InactiveDNSReader& observe) {
  if (!observe) return ErrRecoveryInvalid;
  // Whichever rule `expected` breaks, it is not a record this journal could hold.
  if (!validateDNSRecoveryRecord(expected)) return ErrRecoveryInvalid;
  // Held until return, so the two comparisons, the observation and the removal are one step to
  // other holders of this mutex.
  std::lock_guard lock(journal_.mutex());
  auto unchanged = [&] { return journal_.HoldsLocked(expected); };
  if (Status s = unchanged(); !s) return s;
  Result<InactiveDNSSnapshot> observed = observe(ctx, expected.Plan.Before);
  if (!observed) return observed.error();
  if (Status s = inactiveDNSRestored(expected, *observed); !s) return s;
  // A context that ended during the observation stops here with the file kept, so the clearing can
  // be tried again.
  if (Status live = ctx.Check(); !live) return live;
  // Time has passed in the reader, so the first comparison no longer proves what the file holds.
  if (Status s = unchanged(); !s) return s;
  return fs::RemoveFile(journal_.path(), false);
}

Result<std::shared_ptr<DNSRecoveryJournal>> NewDNSRecoveryJournal(
    const std::filesystem::path& path) {
  auto clean = journal::CleanJournalPath(path);
  if (!clean) return clean.error();
  return std::make_shared<DNSRecoveryJournal>(std::move(*clean));
}

}  // namespace vantora::networkhost::dns
