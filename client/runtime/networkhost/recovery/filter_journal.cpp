/*
 * Reads the egress filter's recovery file and yields a checked record, nothing, or an error. Load
 * takes the lock, reads the file up to a size limit and hands the text to
 * DecodeTrafficFilterDocument, which binds the members and then applies Validate. Present rests on
 * Load, so a damaged file is reported as an error and never as present or absent. No code here
 * writes the file.
 */
#include "client/runtime/networkhost/recovery/filter_journal.h"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/journal_file.h"
#include "client/runtime/internal/journal/recovery_id.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/networkhost/inventory/interface_id.h"

namespace vantora::networkhost::recovery {
namespace {

using journal::ErrRecoveryInvalid;

// Inclusive: 64 rules pass and 65 are refused.
constexpr size_t kMaxFilterRules = 64;

Status DecodeScope(const nlohmann::json& value, FilterRecoveryScope* out) {
  if (!value.is_object()) return ErrRecoveryInvalid;
  json::Binder b(value, {.fold_keys = true});
  b.Required("TransactionID", &out->transaction_id)
      .Required("InterfaceID", &out->interface_id)
      .Required("InterfaceIndex", &out->interface_index);
  return b.Finish();
}

// Provider, sublayer and rule keys are canonical GUID texts, pairwise distinct.
bool DistinctKeys(const TrafficFilterRecoveryRecord& record) {
  // Provider, sublayer and rules share one list, so a rule that repeats the provider's key is
  // refused just like two equal rules.
  std::vector<std::string> keys = {record.provider, record.sublayer};
  keys.insert(keys.end(), record.rules.begin(), record.rules.end());
  std::set<std::string> seen;
  for (const std::string& key : keys) {
    // A key that normalising would change is refused, not repaired, so comparing plain text in the
    // set is enough to find duplicates.
    if (inventory::normalizeInterfaceID(key) != key || !inventory::validInterfaceID(key)) {
      return false;
    }
    if (!seen.insert(key).second) return false;
  }
  return true;
}

Status Validate(const TrafficFilterRecoveryRecord& record) {
  // Mode and guard go together: `dynamic_overlay` must come with a guard and `dynamic` must not,
  // which the comparison of `has_guard` with `overlay` enforces in both directions.
  const bool overlay = record.mode == "dynamic_overlay";
  if (record.schema != 1 || (record.mode != "dynamic" && !overlay) ||
      !journal::validRecoveryID(record.scope.transaction_id) ||
      !inventory::validInterfaceID(record.scope.interface_id) ||
      !inventory::validInterfaceIndex(record.scope.interface_index) || record.rules.empty() ||
      record.rules.size() > kMaxFilterRules || record.has_guard != overlay ||
      !DistinctKeys(record)) {
    return ErrRecoveryInvalid;
  }
  return OkStatus();
}

}  // namespace

Result<TrafficFilterRecoveryRecord> DecodeTrafficFilterDocument(std::string_view doc) {
  // Size and ambiguity are judged on the raw text before any parsing. The limit is inclusive, so
  // 16384 bytes may pass and 16385 may not.
  if (doc.empty() || doc.size() > kMaxFilterRecordBytes || !journal::unambiguousJournalJSON(doc)) {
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
        // Only the type and presence of the guard are noted; its members are not examined, and
        // Validate later matches the flag against the mode.
        if (!v.is_object()) return ErrRecoveryInvalid;
        record.has_guard = true;
        return OkStatus();
      });
  // The binder's own error is dropped so that callers see one error for every fault of the
  // content.
  if (!b.Finish()) return ErrRecoveryInvalid;
  if (!Validate(record)) return ErrRecoveryInvalid;
  return record;
}

Result<std::shared_ptr<TrafficFilterJournal>> TrafficFilterJournal::New(
    const std::filesystem::path& path) {
  auto cleaned = journal::CleanJournalPath(path);
  if (!cleaned) return ErrRecoveryInvalid;
  // The constructor is private, which rules out std::make_shared; the cleaned path is the one kept
  // and later returned by Path.
  return std::shared_ptr<TrafficFilterJournal>(new TrafficFilterJournal(*cleaned));
}

Result<std::optional<TrafficFilterRecoveryRecord>> TrafficFilterJournal::Load() const {
  // Serialises loads through this object only; it does not hold off another process that writes
  // the file.
  std::lock_guard lock(mu_);
  auto doc = journal::ReadJournalDocument(path_, kMaxFilterRecordBytes, ErrRecoveryInvalid);
  if (!doc) return doc.error();
  // A missing file is a success holding an empty optional, which callers must keep apart from an
  // error.
  if (!doc->has_value()) return std::optional<TrafficFilterRecoveryRecord>();
  auto record = DecodeTrafficFilterDocument(**doc);
  if (!record) return record.error();
  return std::optional<TrafficFilterRecoveryRecord>(std::move(*record));
}

Result<bool> TrafficFilterJournal::Present() const {
  // Load takes `mu_` itself. Locking it here too would deadlock, since std::mutex is not
  // recursive.
  auto record = Load();
  if (!record) return record.error();
  return record->has_value();
}

}  // namespace vantora::networkhost::recovery
