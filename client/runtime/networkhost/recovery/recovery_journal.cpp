/*
 * Keeps the record of a session's routes in one JSON file and limits how that record may change.
 * Text from disk goes through a strict parse, a field-by-field decode and the rules of
 * validateRecoveryRecord, and Codec hands these steps to the generic journal that does the file
 * work. Begin creates the file, AdvanceRoute and MarkRequired rewrite it through Replace, and
 * Clear and ClearExpected remove it. A caller moves a route by passing the record it last saw and
 * must go on with the one returned, because an outdated expectation is refused.
 */
#include "client/runtime/networkhost/recovery/recovery_journal.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/recovery_id.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/routes/classify.h"

namespace vantora::networkhost::recovery {
namespace {

using journal::ErrRecoveryIDMismatch;
using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryStale;

// 0001-01-01T00:00:00Z in seconds since 1970.
constexpr int64_t kZeroTimeUnixSeconds = -62135596800;

// The moves a checkpoint may make; "keep" and "cleaned" are final.
struct StageMove {
  std::string_view from;
  std::string_view to;
};
// A planned route may go straight to cleaned, and one still applying may go to cleaning without
// having reached applied. No row leads back or stays where it is, so repeating a move, such as
// applied to applied, is refused.
constexpr std::array<StageMove, 7> kStageMoves = {{
    {kStagePlanned, kStageKeep},
    {kStagePlanned, kStageApplying},
    {kStagePlanned, kStageCleaned},
    {kStageApplying, kStageApplied},
    {kStageApplying, kStageCleaning},
    {kStageApplied, kStageCleaning},
    {kStageCleaning, kStageCleaned},
}};

bool KnownStage(std::string_view stage) {
  return stage == kStagePlanned || stage == kStageKeep || stage == kStageApplying ||
         stage == kStageApplied || stage == kStageCleaning || stage == kStageCleaned;
}

bool AllowedMove(std::string_view from, std::string_view to) {
  for (const StageMove& move : kStageMoves) {
    if (move.from == from && move.to == to) return true;
  }
  return false;
}

// Expects the schema to have been checked already, as everything but schema 1 is treated as schema
// 2. Schema 1 must carry no checkpoints; schema 2 needs at least one route and exactly one
// checkpoint per route, paired by index.
Status validateCheckpoints(const RecoveryRecord& record) {
  if (record.schema == RecoverySchema) {
    return record.checkpoints.empty() ? OkStatus() : Status(ErrRecoveryInvalid);
  }
  if (record.routes.empty() || record.checkpoints.size() != record.routes.size()) {
    return ErrRecoveryInvalid;
  }
  for (size_t i = 0; i < record.routes.size(); ++i) {
    const RouteCheckpoint& checkpoint = record.checkpoints[i];
    // Only the route's identifier is normalized for the comparison, so the checkpoint must already
    // hold the normalized form.
    if (!inventory::validInterfaceID(checkpoint.interface_id) ||
        checkpoint.interface_id != inventory::normalizeInterfaceID(record.routes[i].InterfaceID) ||
        !KnownStage(checkpoint.stage)) {
      return ErrRecoveryInvalid;
    }
  }
  return OkStatus();
}

// Keeps ErrRecoveryInvalid as the wrapped cause, so callers can still test for it with Is, and
// adds the detail to the text.
Error Invalid(std::string_view detail) {
  return Error::Wrap("", ErrRecoveryInvalid, std::string(": ") + std::string(detail));
}

// The offset is kept as written because record equality includes it: 12:00:00+02:00 and 10:00:00Z
// are the same instant but make different records.
Status DecodeTime(const nlohmann::json& value, JournalTime* out) {
  if (!value.is_string()) return Error("createdAt is not a string");
  auto parsed = timefmt::ParseRFC3339Parts(value.get_ref<const std::string&>());
  if (!parsed) return parsed.error();
  *out = {parsed->unix_seconds, parsed->nanos, parsed->offset_seconds};
  return OkStatus();
}

Status DecodeRoutes(const nlohmann::json& value, std::vector<routes::BoundRoute>* out) {
  if (!value.is_array()) return Error("routes is not an array");
  for (const nlohmann::json& element : value) {
    auto route = routes::DecodeBoundRoute(element, {.fold_keys = true});
    if (!route) return route.error();
    out->push_back(std::move(*route));
  }
  return OkStatus();
}

Status DecodeCheckpoints(const nlohmann::json& value, std::vector<RouteCheckpoint>* out) {
  if (!value.is_array()) return Error("checkpoints is not an array");
  for (const nlohmann::json& element : value) {
    if (!element.is_object()) return Error("checkpoint is not an object");
    RouteCheckpoint checkpoint;
    json::Binder b(element, {.fold_keys = true});
    b.Required("interfaceId", &checkpoint.interface_id).Required("stage", &checkpoint.stage);
    if (Status s = b.Finish(); !s) return s;
    out->push_back(std::move(checkpoint));
  }
  return OkStatus();
}

// The decode step checks only the shape of the document. The record rules are a separate member,
// so code that calls decode directly must validate afterwards.
journal::JournalCodec<RecoveryRecord> Codec() {
  journal::JournalCodec<RecoveryRecord> codec;
  codec.encode = EncodeRecoveryRecord;
  codec.decode = [](std::string_view doc) -> Result<RecoveryRecord> {
    auto value = json::ParseStrict(doc);
    if (!value) return Invalid(value.error().Text());
    if (!value->is_object()) return Invalid("journal is not an object");
    RecoveryRecord record;
    json::Binder b(*value, {.fold_keys = true});
    b.Required("schema", &record.schema)
        .Required("id", &record.id)
        .Required("state", &record.state)
        .Required("createdAt",
                  [&record](const nlohmann::json& v) { return DecodeTime(v, &record.created_at); })
        .Optional("routes",
                  [&record](const nlohmann::json& v) { return DecodeRoutes(v, &record.routes); })
        .Optional("checkpoints", [&record](const nlohmann::json& v) {
          return DecodeCheckpoints(v, &record.checkpoints);
        });
    // The calls above return no status of their own; a missing or malformed field comes out here,
    // so the record must not be used before this test.
    if (Status s = b.Finish(); !s) return Invalid(s.error().Text());
    return record;
  };
  codec.validate = validateRecoveryRecord;
  return codec;
}

}  // namespace

JournalTime JournalTime::FromWall(WallTime t) {
  const auto since = t.time_since_epoch();
  // Rounds down, not towards zero, so the remainder is never negative. A quarter second before
  // 1970 becomes -1 seconds and 750000000 nanoseconds; truncation would leave a negative remainder
  // that wraps in the unsigned field.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return {secs.count(), static_cast<uint32_t>(nanos.count()), 0};
}

std::string JournalTime::Text() const {
  // The local wall clock of the offset, written as UTC would be, then the offset in place of Z.
  std::string text = timefmt::FormatUnixRFC3339Nano(unix_seconds + offset_seconds, nanos);
  if (offset_seconds == 0) return text;
  text.pop_back();
  // The sign is written separately because whole hours can be zero: an offset of -1800 seconds
  // gives 30 minutes and "-00:30". With unix_seconds 0 and an offset of -19800 the result is
  // 1969-12-31T18:30:00-05:30.
  const int32_t minutes = std::abs(offset_seconds) / 60;
  text +=
      fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

// The offset plays no part, so the unset instant is recognised whatever offset it carries.
bool JournalTime::IsZero() const { return unix_seconds == kZeroTimeUnixSeconds && nanos == 0; }

Status validateRecoveryRecord(const RecoveryRecord& record) {
  // Must come before validateCheckpoints, which does not itself refuse an unknown schema.
  if (record.schema != RecoverySchema && record.schema != RecoveryCheckpointSchema) {
    return ErrRecoveryInvalid;
  }
  if (!journal::validRecoveryID(record.id)) return ErrRecoveryInvalid;
  if (record.state != kStateActive && record.state != kStateRecoveryRequired) {
    return ErrRecoveryInvalid;
  }
  if (record.created_at.IsZero()) return ErrRecoveryInvalid;
  for (const routes::BoundRoute& route : record.routes) {
    if (!routes::validateBoundRoute(route)) return ErrRecoveryInvalid;
  }
  return validateCheckpoints(record);
}

// Does not check the record rules. Empty lists are left out, which the decoder accepts because
// both keys are optional there, so an empty list comes back as an empty list.
Result<std::string> EncodeRecoveryRecord(const RecoveryRecord& record) {
  vantora::json::Writer w;
  w.Field("schema", record.schema)
      .Field("id", record.id)
      .Field("state", record.state)
      .Field("createdAt", record.created_at.Text());
  if (!record.routes.empty()) {
    std::vector<json::Writer> bound;
    for (const routes::BoundRoute& route : record.routes) {
      bound.push_back(routes::BoundRouteJSON(route));
    }
    w.Array("routes", bound);
  }
  if (!record.checkpoints.empty()) {
    std::vector<json::Writer> checkpoints;
    for (const RouteCheckpoint& checkpoint : record.checkpoints) {
      json::Writer c;
      c.Field("interfaceId", checkpoint.interface_id).Field("stage", checkpoint.stage);
      checkpoints.push_back(std::move(c));
    }
    w.Array("checkpoints", checkpoints);
  }
  return w.Dump();
}

Result<RecoveryRecord> DecodeRecoveryDocument(std::string_view doc) {
  if (doc.empty() || doc.size() > journal::maxRecoveryBytes ||
      !journal::unambiguousJournalJSON(doc)) {
    return journal::InvalidJournalSize();
  }
  auto record = Codec().decode(doc);
  if (!record) return record.error();
  // Needed here because the codec's decode does not apply the record rules.
  if (Status s = validateRecoveryRecord(*record); !s) return s.error();
  return record;
}

Result<std::unique_ptr<RecoveryJournal>> RecoveryJournal::New(const std::filesystem::path& path) {
  auto cleaned = journal::CleanJournalPath(path);
  if (!cleaned) return cleaned.error();
  journal::JournalOptions options;
  options.path = *cleaned;
  options.max_bytes = journal::maxRecoveryBytes;
  options.create_prefix = std::string(kRecoveryTempPrefix);
  options.create_makes_folder = true;
  options.replace_makes_folder = true;
  options.replace_error_prefix = "replace recovery journal: ";
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<RecoveryJournal>(new RecoveryJournal(std::move(options)));
}

RecoveryJournal::RecoveryJournal(journal::JournalOptions options)
    : journal_(std::move(options), Codec()) {}

Status RecoveryJournal::Begin(const RecoveryRecord& record) { return journal_.CreateOnce(record); }

Status RecoveryJournal::Replace(const Context& ctx, const RecoveryRecord& record,
                                const std::optional<RecoveryRecord>& expected) {
  // Starts from the record on disk, takes over only the fields that may change, and then demands
  // equality with the new record. A change to anything else, such as a route or the creation time,
  // leaves the two unequal and gives ErrRecoveryInvalid.
  auto check = [&record, &expected](const RecoveryRecord& current) -> Status {
    if (current.id != record.id) return ErrRecoveryIDMismatch;
    RecoveryRecord merged = current;
    if (expected) {
      // The comparison covers the state too: once the journal is marked "recovery_required", an
      // expectation that still says "active" is stale.
      if (current != *expected) return ErrRecoveryStale;
      merged.checkpoints = record.checkpoints;
    }
    merged.state = record.state;
    if (merged != record) return ErrRecoveryInvalid;
    return OkStatus();
  };
  return journal_.Replace(ctx, record, check);
}

Status RecoveryJournal::MarkRequired(const Context& ctx, const RecoveryRecord& record) {
  RecoveryRecord required = record;
  required.state = std::string(kStateRecoveryRequired);
  if (Status s = validateRecoveryRecord(required); !s) return s;
  // With no expectation, the checkpoints must already equal those on disk. A record from before
  // the latest AdvanceRoute is therefore refused with ErrRecoveryInvalid, while one already marked
  // passes the check again.
  return Replace(ctx, required, std::nullopt);
}

Status RecoveryJournal::Clear(std::string_view id) {
  if (!journal::validRecoveryID(id)) return Invalid("invalid id");
  // Compares the identifier alone, so the journal goes whatever its state or stages. The lambda
  // owns a copy of the identifier and does not depend on the caller's buffer.
  return journal_.Remove(
      [id = std::string(id)](const RecoveryRecord& current) -> Status {
        if (current.id != id) return ErrRecoveryIDMismatch;
        return OkStatus();
      },
      journal::WhenAbsent::kDone);
}

Status RecoveryJournal::ClearExpected(const RecoveryRecord& expected) {
  if (Status s = validateRecoveryRecord(expected); !s) return s;
  // The whole record must match, so a single stage that has moved on since prevents the removal.
  return journal_.Remove(journal::Journal<RecoveryRecord>::Expect(expected),
                         journal::WhenAbsent::kNotFound);
}

Result<RecoveryRecord> RecoveryJournal::AdvanceRoute(const Context& ctx,
                                                     const RecoveryRecord& expected, size_t index,
                                                     std::string_view stage) {
  if (Status s = validateRecoveryRecord(expected); !s) return s.error();
  // The index is tested before it is used to read the current stage, and the order of these
  // conditions must stay that way.
  if (expected.schema != RecoveryCheckpointSchema || index >= expected.checkpoints.size() ||
      !AllowedMove(expected.checkpoints[index].stage, stage)) {
    return ErrRecoveryInvalid;
  }
  RecoveryRecord next = expected;
  next.checkpoints[index].stage = std::string(stage);
  // Going from planned to applied takes two calls, the second with the record returned by the
  // first. Passing the original record again gives ErrRecoveryStale, because the disk already says
  // "applying".
  if (Status s = Replace(ctx, next, expected); !s) return s.error();
  return next;
}

}  // namespace vantora::networkhost::recovery
