// The crash guard journal (network.crash-guard.json): the record of a guard that may be
// installed. Written once before any guard object is added, and removed only after audits prove
// the guard's objects gone, so a crash always leaves either no guard or a journal naming it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/journal/journal.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/networkhost/crashguard/record.h"

namespace vantora::networkhost::crashguard {

inline constexpr std::string_view kCrashGuardJournalName = "network.crash-guard.json";
inline constexpr size_t kMaxCrashGuardJournalBytes = 4096;
inline constexpr std::string_view kCrashGuardTempPrefix = ".vantora-crash-guard-";

// Strict reading of one journal document (no file): ErrRecoveryInvalid for an empty, oversized
// or ambiguous document, an unknown key, a second value, not exactly four rules or an invalid
// record.
Result<CrashGuardRecord> DecodeCrashGuardDocument(std::string_view doc);
// The compact document in key order, without a trailing newline.
Result<std::string> EncodeCrashGuardRecord(const CrashGuardRecord& record);

// The record as one JSON object, for the journal and for the records that carry it (the egress
// filter journal's overlay): the six keys in order.
json::Writer CrashGuardRecordWriter(const CrashGuardRecord& record);
// Reads such an object: its keys matched without regard to case, no other key, exactly four
// rules; ErrRecoveryInvalid otherwise. Leaves the record's validation to the caller.
Status DecodeCrashGuardObject(const nlohmann::json& value, CrashGuardRecord* out);

class CrashGuardJournal {
 public:
  // Proves the guard's objects are gone for `record`; runs with the journal's mutex held and
  // must not call back into the journal.
  using Audit = std::function<Status(const Context&, const CrashGuardRecord&)>;

  // ErrRecoveryInvalid when `path` is relative or a volume root.
  static Result<std::unique_ptr<CrashGuardJournal>> Open(const std::filesystem::path& path);

  const std::filesystem::path& Path() const { return journal_.path(); }

  // The record, or nothing when the file is missing. Never changes the file.
  Result<std::optional<CrashGuardRecord>> Load() const;
  // Creates the journal once; a present journal (any record) gives ErrRecoveryPending and an
  // unreadable one its error, both leaving the file as it is.
  Status WriteIntent(const CrashGuardRecord& record);
  // Deletes the file without reading it; a missing file counts as removed.
  Status Clear();
  // Deletes the journal after two passing audits, each preceded and the deletion followed by a
  // check that the file still holds exactly `record` (else ErrRecoveryStale).
  Status ClearAbsent(const Context& ctx, const CrashGuardRecord& record, const Audit& audit);

 private:
  explicit CrashGuardJournal(journal::JournalOptions options);
  Status ExpectLocked(const CrashGuardRecord& record) const;

  journal::Journal<CrashGuardRecord> journal_;
};

}  // namespace vantora::networkhost::crashguard
