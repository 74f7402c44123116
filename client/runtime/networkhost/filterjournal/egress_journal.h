// The egress filter journal (network.filter.recovery.json): the create-once intent record of one
// managed egress filter, naming its provider, sublayer and every rule key, written before any of
// those objects can exist and removed only after two audits prove them gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/journal/journal.h"
#include "client/runtime/networkhost/crashguard/record.h"
#include "client/runtime/networkhost/recovery/watched_journal.h"

namespace vantora::networkhost::filter {

inline constexpr std::string_view kEgressJournalName = "network.filter.recovery.json";
inline constexpr size_t kMaxEgressRecordBytes = 16384;
inline constexpr size_t kMaxEgressRules = 64;
inline constexpr std::string_view kEgressIntentTempPrefix = ".vantora-filter-intent-";

// The tunnel session a filter serves; its JSON keys are the field names themselves.
struct EgressScope {
  std::string transaction_id;
  std::string interface_id;
  int64_t interface_index = 0;
  bool operator==(const EgressScope&) const = default;
};

struct TrafficFilterRecoveryRecord {
  int64_t schema = 0;
  std::string mode;  // "dynamic" or "dynamic_overlay"
  EgressScope scope;
  std::string provider;
  std::string sublayer;
  std::vector<std::string> rules;
  // The crash guard whose sublayer holds the rules, in "dynamic_overlay" mode only.
  std::optional<crashguard::CrashGuardRecord> guard;
  bool operator==(const TrafficFilterRecoveryRecord&) const = default;
};

// ErrRecoveryInvalid unless the record is well formed (bare, without a message).
Status validateTrafficFilterRecord(const TrafficFilterRecoveryRecord& record);

// Compact JSON in writing order, the guard left out when there is none.
Result<std::string> EncodeTrafficFilterRecord(const TrafficFilterRecoveryRecord& record);

// Decodes and validates a document; every fault is the bare ErrRecoveryInvalid. Touches no file.
Result<TrafficFilterRecoveryRecord> DecodeTrafficFilterDocument(std::string_view doc);

class TrafficFilterJournal : public recovery::WatchedJournal {
 public:
  // Proves that none of the record's objects is left in the firewall.
  using Audit = std::function<Status(const Context&, const TrafficFilterRecoveryRecord&)>;

  // The path must be absolute and name a file; else ErrRecoveryInvalid. Touches no file.
  static Result<std::shared_ptr<TrafficFilterJournal>> New(const std::filesystem::path& path);

  const std::filesystem::path& Path() const override { return journal_.path(); }
  // The record, or nothing when the file is missing. Never changes the file.
  Result<std::optional<TrafficFilterRecoveryRecord>> Load() const;
  Result<bool> Present() const override;

  // Creates the journal by hard link; an existing record is never replaced
  // (ErrRecoveryPending), a damaged file is never touched (its read error).
  Status WriteIntent(const TrafficFilterRecoveryRecord& record);

  // Removes the journal after `audit` succeeded twice, each time after reading back a record
  // equal to `expected`, all under the journal's lock. A missing or changed record gives
  // ErrRecoveryStale and removes nothing.
  Status ClearAbsent(const Context& ctx, const TrafficFilterRecoveryRecord& expected,
                     const Audit& audit);

 private:
  explicit TrafficFilterJournal(journal::JournalOptions options);

  journal::Journal<TrafficFilterRecoveryRecord> journal_;
};

}  // namespace vantora::networkhost::filter
