/*
 * Turns a filter recovery record into JSON and back, checks it, and guards its removal from disk.
 * One rule check, validateTrafficFilterRecord, serves the decoder and ClearAbsent alike, and Codec
 * hands it to the generic journal along with the encoder and decoder. Load and WriteIntent go
 * straight to that journal, which does the file work. ClearAbsent instead drives the sequence
 * itself under the journal's mutex, alternating reads of the stored record with calls of the audit
 * before it removes the file.
 */
#include "client/runtime/networkhost/filterjournal/egress_journal.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/journal_file.h"
#include "client/runtime/internal/journal/recovery_id.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/inventory/interface_id.h"

namespace vantora::networkhost::filter {
namespace {

using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryStale;

constexpr std::string_view kModeDynamic = "dynamic";
constexpr std::string_view kModeOverlay = "dynamic_overlay";
constexpr int kAudits = 2;

// Keys are canonical GUID texts (lower case, no braces, not all zeros) and pairwise distinct.
bool DistinctKeys(const std::vector<const std::string*>& keys) {
  // The set holds views into the caller's strings, so the strings behind `keys` must stay
  // unchanged until this returns.
  std::set<std::string_view> seen;
  for (const std::string* key : keys) {
    if (inventory::normalizeInterfaceID(*key) != *key || !inventory::validInterfaceID(*key)) {
      return false;
    }
    if (!seen.insert(*key).second) return false;
  }
  return true;
}

// An overlay adds its rules to objects the guard already names, so provider and sublayer must be
// equal while the rule keys must be disjoint. With guard rules ending in 1 to 4, a record rule
// ending in 3 is refused. The shared-key test has to be here because DistinctKeys gets the
// record's own keys only.
bool ValidOverlay(const TrafficFilterRecoveryRecord& record) {
  if (!record.guard || !crashguard::validateCrashGuardRecord(*record.guard)) return false;
  const crashguard::CrashGuardRecord& guard = *record.guard;
  if (record.provider != guard.provider || record.sublayer != guard.sublayer) return false;
  for (const std::string& rule : record.rules) {
    for (const std::string& guard_rule : guard.rules) {
      if (rule == guard_rule) return false;
    }
  }
  return true;
}

Status DecodeScope(const nlohmann::json& value, EgressScope* out) {
  if (!value.is_object()) return ErrRecoveryInvalid;
  json::Binder b(value, {.fold_keys = true});
  b.Required("TransactionID", &out->transaction_id)
      .Required("InterfaceID", &out->interface_id)
      .Required("InterfaceIndex", &out->interface_index);
  return b.Finish();
}

journal::JournalCodec<TrafficFilterRecoveryRecord> Codec() {
  journal::JournalCodec<TrafficFilterRecoveryRecord> codec;
  codec.encode = EncodeTrafficFilterRecord;
  codec.decode = DecodeTrafficFilterDocument;
  codec.validate = validateTrafficFilterRecord;
  return codec;
}

}  // namespace

// The rules run from cheap field checks to the guard and then to key uniqueness. Between 1 and 64
// rules are accepted, so 65 fails before a key is looked at.
Status validateTrafficFilterRecord(const TrafficFilterRecoveryRecord& record) {
  const bool overlay = record.mode == kModeOverlay;
  if (record.schema != 1 || (record.mode != kModeDynamic && !overlay) ||
      !journal::validRecoveryID(record.scope.transaction_id) ||
      !inventory::validInterfaceID(record.scope.interface_id) ||
      !inventory::validInterfaceIndex(record.scope.interface_index) || record.rules.empty() ||
      record.rules.size() > kMaxEgressRules) {
    return ErrRecoveryInvalid;
  }
  // The mode and the guard must agree in both directions: an overlay needs a matching guard, and a
  // plain dynamic record must not carry one.
  if (overlay ? !ValidOverlay(record) : record.guard.has_value()) return ErrRecoveryInvalid;
  // Provider and sublayer join the rules in one list, so a rule that reuses either key is caught
  // as a duplicate too. The list holds at most 66 pointers, all into `record`.
  std::vector<const std::string*> keys = {&record.provider, &record.sublayer};
  for (const std::string& rule : record.rules) keys.push_back(&rule);
  if (!DistinctKeys(keys)) return ErrRecoveryInvalid;
  return OkStatus();
}

Result<std::string> EncodeTrafficFilterRecord(const TrafficFilterRecoveryRecord& record) {
  json::Writer scope;
  scope.Field("TransactionID", record.scope.transaction_id)
      .Field("InterfaceID", record.scope.interface_id)
      .Field("InterfaceIndex", record.scope.interface_index);
  json::Writer w;
  // The order of these calls is the key order of the document, so moving one changes the bytes
  // written. Nothing is validated here; an invalid record is encoded as it stands.
  w.Field("schema", record.schema)
      .Field("mode", record.mode)
      .Field("scope", scope)
      .Field("provider", record.provider)
      .Field("sublayer", record.sublayer)
      .Field("rules", nlohmann::json(record.rules));
  if (record.guard) w.Field("guard", crashguard::CrashGuardRecordWriter(*record.guard));
  return w.Dump();
}

Result<TrafficFilterRecoveryRecord> DecodeTrafficFilterDocument(std::string_view doc) {
  // Size comes first so that an oversized document is never parsed; exactly 16384 bytes still
  // pass. The ambiguity check works on the raw text, before parsing reduces it to a value.
  if (doc.empty() || doc.size() > kMaxEgressRecordBytes || !journal::unambiguousJournalJSON(doc)) {
    return ErrRecoveryInvalid;
  }
  auto value = json::ParseStrict(doc);
  if (!value || !value->is_object()) return ErrRecoveryInvalid;
  TrafficFilterRecoveryRecord record;
  json::Binder b(*value, {.fold_keys = true});
  b.Required("schema", &record.schema)
      .Required("mode", &record.mode)
      .Required("scope",
                [&record](const nlohmann::json& v) { return DecodeScope(v, &record.scope); })
      .Required("provider", &record.provider)
      .Required("sublayer", &record.sublayer)
      .Required("rules", &record.rules)
      .Optional("guard", [&record](const nlohmann::json& v) -> Status {
        // Decoding into a local leaves record.guard empty unless the whole guard object was read.
        // Whether the guard fits the mode, provider and sublayer is left to the validation at the
        // end.
        crashguard::CrashGuardRecord guard;
        if (!crashguard::DecodeCrashGuardObject(v, &guard)) return ErrRecoveryInvalid;
        record.guard = std::move(guard);
        return OkStatus();
      });
  if (!b.Finish()) return ErrRecoveryInvalid;
  // Binding settles only that the fields are there with the right types. A document with schema 2
  // gets this far and is refused here.
  if (!validateTrafficFilterRecord(record)) return ErrRecoveryInvalid;
  return record;
}

TrafficFilterJournal::TrafficFilterJournal(journal::JournalOptions options)
    : journal_(std::move(options), Codec()) {}

Result<std::shared_ptr<TrafficFilterJournal>> TrafficFilterJournal::New(
    const std::filesystem::path& path) {
  auto cleaned = journal::CleanJournalPath(path);
  if (!cleaned) return ErrRecoveryInvalid;
  journal::JournalOptions options;
  options.path = *cleaned;
  options.max_bytes = kMaxEgressRecordBytes;
  options.create_prefix = std::string(kEgressIntentTempPrefix);
  options.create_reads_first = true;
  options.invalid_document = ErrRecoveryInvalid;
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<TrafficFilterJournal>(new TrafficFilterJournal(std::move(options)));
}

Result<std::optional<TrafficFilterRecoveryRecord>> TrafficFilterJournal::Load() const {
  return journal_.Load();
}

// A file that can't be read or decoded gives an error, not false, so callers must keep "no record"
// apart from "unknown".
Result<bool> TrafficFilterJournal::Present() const {
  auto record = Load();
  if (!record) return record.error();
  return record->has_value();
}

Status TrafficFilterJournal::WriteIntent(const TrafficFilterRecoveryRecord& record) {
  return journal_.CreateOnce(record);
}

Status TrafficFilterJournal::ClearAbsent(const Context& ctx,
                                         const TrafficFilterRecoveryRecord& expected,
                                         const Audit& audit) {
  // Calling an empty std::function would throw, so it is refused before the lock is taken.
  if (!audit) return ErrRecoveryInvalid;
  if (Status s = validateTrafficFilterRecord(expected); !s) return s;
  // Held through both audits and the removal. An audit must therefore not wait for anything that
  // needs this mutex.
  std::lock_guard lock(journal_.mutex());
  auto unchanged = [&] { return journal_.HoldsLocked(expected); };
  // Each round checks for cancellation, then the stored record, then runs the audit, whose error
  // is returned unchanged. Any failure leaves the file in place.
  for (int i = 0; i < kAudits; ++i) {
    if (auto err = ctx.Err()) return *err;
    if (Status s = unchanged(); !s) return s;
    if (Status s = audit(ctx, expected); !s) return s;
  }
  // The loop checks the record before each audit, so this third check is what notices a change
  // made during the last one.
  if (Status s = unchanged(); !s) return s;
  if (auto err = ctx.Err()) return *err;
  return fs::RemoveFile(journal_.path(), false);
}

}  // namespace vantora::networkhost::filter
