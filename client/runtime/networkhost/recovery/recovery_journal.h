// The route recovery journal (network.recovery.json): the routes a route session is about to
// install, written before the first is touched, with a checkpoint per route of how far
// installing and removing it has come. Removed only once the routes are proven gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/journal/journal.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/networkhost/routes/bound_route.h"

namespace vantora::networkhost::recovery {

inline constexpr int64_t RecoverySchema = 1;            // routes without interface identities
inline constexpr int64_t RecoveryCheckpointSchema = 2;  // every route with identity and stage

inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateRecoveryRequired = "recovery_required";

inline constexpr std::string_view kStagePlanned = "planned";
inline constexpr std::string_view kStageKeep = "keep";
inline constexpr std::string_view kStageApplying = "applying";
inline constexpr std::string_view kStageApplied = "applied";
inline constexpr std::string_view kStageCleaning = "cleaning";
inline constexpr std::string_view kStageCleaned = "cleaned";

inline constexpr std::string_view kRecoveryJournalName = "network.recovery.json";
inline constexpr std::string_view kRecoveryTempPrefix = ".vantora-recovery-";

struct RouteCheckpoint {
  std::string interface_id;
  std::string stage;
  bool operator==(const RouteCheckpoint&) const = default;
};

// A point in time as the journal carries it: the instant and the offset it was written with.
struct JournalTime {
  int64_t unix_seconds = 0;
  uint32_t nanos = 0;
  int32_t offset_seconds = 0;
  bool operator==(const JournalTime&) const = default;
  static JournalTime FromWall(WallTime t);
  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, in its own offset.
  std::string Text() const;
  // 0001-01-01T00:00:00Z, the unset time.
  bool IsZero() const;
};

struct RecoveryRecord {
  int64_t schema = 0;
  std::string id;
  std::string state;
  JournalTime created_at;
  std::vector<routes::BoundRoute> routes;
  std::vector<RouteCheckpoint> checkpoints;
  bool operator==(const RecoveryRecord&) const = default;
};

// The record rules; ErrRecoveryInvalid (bare) on any failure.
Status validateRecoveryRecord(const RecoveryRecord& record);

// The journal document, compact, keys in the record's order.
Result<std::string> EncodeRecoveryRecord(const RecoveryRecord& record);
// A document read from disk: size, strict test, strict decode and the record rules, with the
// journal's error wording. Touches no file.
Result<RecoveryRecord> DecodeRecoveryDocument(std::string_view doc);

class RecoveryJournal {
 public:
  // The path must be absolute and name a file; it is kept cleaned.
  static Result<std::unique_ptr<RecoveryJournal>> New(const std::filesystem::path& path);

  const std::filesystem::path& Path() const { return journal_.path(); }

  // The record, or nothing when the file is missing. Never changes the file.
  Result<std::optional<RecoveryRecord>> Load() const { return journal_.Load(); }

  // Creates the journal for a new session; an existing journal gives ErrRecoveryPending and
  // stays as it is.
  Status Begin(const RecoveryRecord& record);

  // Replaces the journal with `record` in state "recovery_required"; the journal must hold the
  // same record in everything but the state.
  Status MarkRequired(const Context& ctx, const RecoveryRecord& record);

  // Deletes the journal of session `id`; a missing journal is already clear.
  Status Clear(std::string_view id);

  // Deletes the journal only when it is exactly `expected`; a missing one is the not-found error.
  Status ClearExpected(const RecoveryRecord& expected);

  // Moves route `index` of `expected` to `stage` along the checkpoint table, against the journal
  // still holding exactly `expected`. Returns the record now on disk.
  Result<RecoveryRecord> AdvanceRoute(const Context& ctx, const RecoveryRecord& expected,
                                      size_t index, std::string_view stage);

 private:
  explicit RecoveryJournal(journal::JournalOptions options);
  // The one write procedure of a replacement: the identifier must match, the expected record
  // (when given) must be on disk, and only the state (and, against an expectation, the
  // checkpoints) may change.
  Status Replace(const Context& ctx, const RecoveryRecord& record,
                 const std::optional<RecoveryRecord>& expected);

  journal::Journal<RecoveryRecord> journal_;
};

}  // namespace vantora::networkhost::recovery
