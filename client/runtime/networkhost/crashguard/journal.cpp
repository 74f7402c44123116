/*
 * Keeps one crash guard record in a small JSON file and reads it back strictly. File work goes
 * through the shared journal object, which is handed the encoder, decoder and validator defined
 * here, while DecodeCrashGuardDocument applies the same decoder and validator to text that has no
 * file. Parsing and validation failures are folded into ErrRecoveryInvalid. ClearAbsent is the
 * guarded way out: it holds the journal's mutex while it compares the file with the expected
 * record, runs the audits and deletes.
 */
#include "client/runtime/networkhost/crashguard/journal.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/journal_file.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/writer.h"

namespace vantora::networkhost::crashguard {

using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryStale;

namespace {

// After the size and strict tests: one value, the record's object.
Result<CrashGuardRecord> DecodeChecked(std::string_view doc) {
  auto value = json::ParseStrict(doc);
  if (!value) return ErrRecoveryInvalid;
  CrashGuardRecord record;
  if (Status s = DecodeCrashGuardObject(*value, &record); !s) return s.error();
  return record;
}

Status ValidateForJournal(const CrashGuardRecord& record) {
  if (!validateCrashGuardRecord(record)) return ErrRecoveryInvalid;
  return OkStatus();
}

}  // namespace

Result<CrashGuardRecord> DecodeCrashGuardDocument(std::string_view doc) {
  // Size is tested before any scan of the text: 4096 bytes pass, 4097 do not.
  if (doc.empty() || doc.size() > kMaxCrashGuardJournalBytes ||
      !journal::unambiguousJournalJSON(doc)) {
    return ErrRecoveryInvalid;
  }
  auto record = DecodeChecked(doc);
  if (!record) return record.error();
  if (Status s = ValidateForJournal(*record); !s) return s.error();
  return record;
}

json::Writer CrashGuardRecordWriter(const CrashGuardRecord& record) {
  json::Writer w;
  // The order of these calls is the key order in the file, and the tests compare whole documents
  // byte for byte.
  w.Field("schema", record.schema)
      .Field("id", record.id)
      .Field("policy", record.policy)
      .Field("provider", record.provider)
      .Field("sublayer", record.sublayer)
      .Field("rules", nlohmann::json(record.rules));
  return w;
}

// On failure `out` may already be partly filled, since the plain fields are bound straight into
// it; callers must discard it then.
Status DecodeCrashGuardObject(const nlohmann::json& value, CrashGuardRecord* out) {
  if (!value.is_object()) return ErrRecoveryInvalid;
  std::vector<std::string> rules;
  json::Binder b(value, {.fold_keys = true});
  b.Required("schema", &out->schema)
      .Required("id", &out->id)
      .Required("policy", &out->policy)
      .Required("provider", &out->provider)
      .Required("sublayer", &out->sublayer)
      .Required("rules", &rules);
  if (Status s = b.Finish(); !s) return ErrRecoveryInvalid;
  // The move below overwrites existing elements and does not grow the target, so a fifth string
  // would be written past its end.
  if (rules.size() != out->rules.size()) return ErrRecoveryInvalid;
  std::move(rules.begin(), rules.end(), out->rules.begin());
  return OkStatus();
}

Result<std::string> EncodeCrashGuardRecord(const CrashGuardRecord& record) {
  return CrashGuardRecordWriter(record).Dump();
}

Result<std::unique_ptr<CrashGuardJournal>> CrashGuardJournal::Open(
    const std::filesystem::path& path) {
  auto clean = journal::CleanJournalPath(path);
  if (!clean) return clean.error();
  journal::JournalOptions options;
  options.path = std::move(*clean);
  options.max_bytes = kMaxCrashGuardJournalBytes;
  options.create_prefix = std::string(kCrashGuardTempPrefix);
  options.create_reads_first = true;
  options.invalid_document = ErrRecoveryInvalid;
  return std::unique_ptr<CrashGuardJournal>(new CrashGuardJournal(std::move(options)));
}

// The journal makes the size and strict tests itself, so it gets DecodeChecked and not the
// document decoder that repeats them.
CrashGuardJournal::CrashGuardJournal(journal::JournalOptions options)
    : journal_(std::move(options),
               journal::JournalCodec<CrashGuardRecord>{.encode = EncodeCrashGuardRecord,
                                                       .decode = DecodeChecked,
                                                       .validate = ValidateForJournal}) {}

Result<std::optional<CrashGuardRecord>> CrashGuardJournal::Load() const { return journal_.Load(); }

Status CrashGuardJournal::WriteIntent(const CrashGuardRecord& record) {
  return journal_.CreateOnce(record);
}

Status CrashGuardJournal::Clear() { return journal_.Delete(); }

// The caller must hold the journal's mutex. Reads the file afresh; a missing file and a different
// record are both stale, while a read error is passed on.
Status CrashGuardJournal::ExpectLocked(const CrashGuardRecord& record) const {
  auto current = journal_.LoadLocked();
  if (!current) return current.error();
  if (!current->has_value() || **current != record) return ErrRecoveryStale;
  return OkStatus();
}

Status CrashGuardJournal::ClearAbsent(const Context& ctx, const CrashGuardRecord& record,
                                      const Audit& audit) {
  // Calling an empty std::function would throw, so it is refused before the lock is taken.
  if (!audit) return ErrRecoveryInvalid;
  if (Status s = ValidateForJournal(record); !s) return s;
  std::lock_guard lock(journal_.mutex());
  // Order on success: context, file, audit, context, file, audit, file, context, delete. The file
  // is thus compared three times, and a change made during either audit is caught by the next
  // comparison.
  for (int pass = 0; pass < 2; ++pass) {
    if (Status s = ctx.Check(); !s) return s;
    if (Status s = ExpectLocked(record); !s) return s;
    if (Status s = audit(ctx, record); !s) return s;
  }
  if (Status s = ExpectLocked(record); !s) return s;
  if (Status s = ctx.Check(); !s) return s;
  return fs::RemoveFile(journal_.path(), false);
}

}  // namespace vantora::networkhost::crashguard
