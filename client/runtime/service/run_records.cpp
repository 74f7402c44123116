/*
 * Keeps small files in the service's data folder that tell how a run went and ended. The JSON
 * writers fill an ordered record that passes through WriteJsonRecord and EncodeRecord to
 * WriteRecordFile; the active and clean-exit files are plain text lines. The readers fetch the
 * text with ReadRecord and decode it with Take and TakeTime. Writers drop their failures, while
 * readers return them as errors. A clean exit clears away the other records, so one found later
 * points to a run that did not end that way.
 */
#include "client/runtime/service/run_records.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/process/process_query.h"

namespace vantora::service {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Markers are small; anything larger is not ours.
constexpr size_t kRecordReadCap = 64 * 1024;

Result<std::string> ReadRecord(const DataDir& data_dir, std::string_view name) {
  // Uses the code for a missing file, so callers can treat "no folder" like "no record".
  if (data_dir.empty()) return Error::Win(win::kErrorFileNotFound, "no data folder");
  Result<fs::CappedRead> read =
      fs::ReadCappedAt(data_dir.folder(), std::string(name), kRecordReadCap);
  if (!read) return read.error();
  // Refused rather than cut, so no reader decodes part of a record.
  if (read->too_large) return Error::Win(win::kErrorInvalidData, std::string(name) + " too large");
  return std::move(read->data);
}

// A member looked up as the records' decoder does: the exact name, else a name equal without
// regard to ASCII case.
const json* Member(const json& object, std::string_view key) {
  // The exact name wins: with both "PID" and "pid" present, "pid" is taken wherever it stands.
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The lengths must agree first, because strncasecmp compares only key.size() characters and
    // would take "pid_old" for "pid".
    if (it.key().size() == key.size() &&
        ::strncasecmp(it.key().c_str(), std::string(key).c_str(), key.size()) == 0) {
      return &it.value();
    }
  }
  return nullptr;
}

// Fails when the member is present with the wrong type.
template <typename T>
bool Take(const json& object, std::string_view key, T* out) {
  const json* v = Member(object, key);
  // A missing or null member is no failure: *out keeps the caller's default.
  if (v == nullptr || v->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return false;
    *out = v->get<std::string>();
  } else {
    // Whole numbers only: 5 is taken, while 5.0 is a floating-point value in JSON and fails the
    // record.
    if (!v->is_number_integer()) return false;
    *out = v->get<T>();
  }
  return true;
}

// A time member; the zero time or a missing member stays unset.
bool TakeTime(const json& object, std::string_view key, std::optional<WallTime>* out) {
  const json* v = Member(object, key);
  // True with *out unset means "no time". The caller decides what that is worth: the heartbeat
  // reader refuses it, the stopping and exit readers put in a default time.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  Result<WallTime> t = timefmt::ParseRFC3339(v->get<std::string>());
  if (!t) {
    // The zero time lies outside what a WallTime holds; it reads as "no time".
    return timefmt::ParseRFC3339Parts(v->get<std::string>()).has_value();
  }
  *out = *t;
  return true;
}

std::string Now(Clock& clock) { return timefmt::FormatRFC3339NanoLocal(clock.Now()); }

// Drops the fraction and turns a negative span, as after the clock was set back, into 0: 1.9 s
// gives 1, 0.9 s gives 0. The writers leave out a 0.
int64_t WholeSeconds(Duration d) {
  return d.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(d).count() : 0;
}

void WriteJsonRecord(const DataDir& data_dir, std::string_view name, const ordered_json& record) {
  if (data_dir.empty()) return;
  if (std::optional<std::string> text = EncodeRecord(record)) {
    WriteRecordFile(data_dir, name, *text);
  }
}

}  // namespace

std::optional<std::string> EncodeRecord(const ordered_json& record, int indent) {
  std::string dumped;
  try {
    // With the replace handler, text that is not valid UTF-8, such as an odd error message, gets
    // replacement characters instead of making dump throw.
    dumped = record.dump(indent, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    // WriteJsonRecord then writes nothing, and an earlier record stays as it was.
    return std::nullopt;
  }
  std::string out;
  vantora::json::AppendHtmlSafe(out, dumped);
  return out;
}

void WriteRecordFile(const DataDir& data_dir, std::string_view name, std::string_view bytes) {
  if (data_dir.empty()) return;
  // Run records are diagnostics: the service runs on without them.
  (void)fs::WriteFileAtomicAt(data_dir.folder(), name, bytes, fs::FileSharing::kEveryoneReads);
}

void RemoveRecordFile(const DataDir& data_dir, std::string_view name) {
  if (data_dir.empty()) return;
  // Run records are diagnostics: the service runs on without them.
  (void)fs::RemoveFileAt(data_dir.folder(), std::string(name), true);
}

void recordServiceStopping(const DataDir& data_dir, std::string_view reason, Clock& clock) {
  ordered_json record;
  record["reason"] = std::string(reason);
  record["timestamp"] = Now(clock);
  // An unknown process id, 0, is left out, and a reader keeps its default for it.
  if (const platform::ProcessId pid = platform::CurrentProcessId(); pid != 0) record["pid"] = pid;
  WriteJsonRecord(data_dir, kServiceStoppingFile, record);
}

void recordServiceHeartbeat(const DataDir& data_dir, std::optional<WallTime> start_time,
                            Clock& clock) {
  // Read once, so the timestamp and the uptime belong to the same moment.
  const WallTime now = clock.Now();
  ordered_json record;
  record["timestamp"] = timefmt::FormatRFC3339NanoLocal(now);
  if (const platform::ProcessId pid = platform::CurrentProcessId(); pid != 0) record["pid"] = pid;
  if (start_time) {
    // A start at 12:00:00 and a heartbeat at 12:01:30.5 give 90. Less than one second leaves the
    // member out.
    if (const int64_t uptime = WholeSeconds(now - *start_time); uptime != 0) {
      record["uptime_seconds"] = uptime;
    }
  }
  WriteJsonRecord(data_dir, kServiceHeartbeatFile, record);
}

void recordServiceExit(const DataDir& data_dir, int exit_code, std::string_view exit_error,
                       Duration run_time, Clock& clock) {
  ordered_json record;
  // Written even when 0, unlike the uptime and the error text, so a record of success still names
  // its code.
  record["exit_code"] = exit_code;
  if (!exit_error.empty()) record["error_message"] = std::string(exit_error);
  if (const int64_t uptime = WholeSeconds(run_time); uptime != 0) {
    record["uptime_seconds"] = uptime;
  }
  record["timestamp"] = Now(clock);
  WriteJsonRecord(data_dir, kServiceExitFile, record);
}

void recordCleanExit(const DataDir& data_dir, Clock& clock) {
  if (data_dir.empty()) return;
  // Written before the others are removed: if the process ends in between, both kinds of record
  // remain rather than none.
  WriteRecordFile(data_dir, kServiceCleanExitFile,
                  timefmt::FormatRFC3339Local(clock.Now()) + " clean exit\n");
  for (std::string_view name :
       {kServiceActiveFile, kServiceStoppingFile, kServiceHeartbeatFile, kServiceExitFile}) {
    RemoveRecordFile(data_dir, name);
  }
}

void recordServiceActive(const DataDir& data_dir, Clock& clock) {
  if (data_dir.empty()) return;
  WriteRecordFile(data_dir, kServiceActiveFile,
                  timefmt::FormatRFC3339Local(clock.Now()) +
                      " pid=" + std::to_string(platform::CurrentProcessId()) + "\n");
}

Result<ServiceStoppingInfo> readServiceStopping(const DataDir& data_dir) {
  Result<std::string> text = ReadRecord(data_dir, kServiceStoppingFile);
  if (!text) return text.error();
  ServiceStoppingInfo info;
  // With exceptions off, damaged text gives a discarded value, which is not an object and so falls
  // through to the text search.
  json j = json::parse(*text, nullptr, false);
  if (j.is_object()) {
    std::optional<WallTime> timestamp;
    // Only the reason is required. A missing time or pid passes, but a wrong type in one of the
    // three members rejects the whole decoding.
    if (Take(j, "reason", &info.reason) && TakeTime(j, "timestamp", &timestamp) &&
        Take(j, "pid", &info.pid) && !info.reason.empty()) {
      info.timestamp = timestamp.value_or(WallTime{});
      return info;
    }
    // Clears members already taken: with a good reason but a pid given as text, the reason would
    // otherwise stay from a rejected record.
    info = {};
  }
  // Anything else (an older or damaged marker) still says what it can.
  if (text->find(kStopReasonOsShutdown) != std::string::npos) {
    info.reason = std::string(kStopReasonOsShutdown);
  } else if (text->find(kStopReasonStop) != std::string::npos) {
    info.reason = std::string(kStopReasonStop);
  } else {
    return Error("unknown stopping format");
  }
  return info;
}

Result<ServiceHeartbeatInfo> readServiceHeartbeat(const DataDir& data_dir) {
  Result<std::string> text = ReadRecord(data_dir, kServiceHeartbeatFile);
  if (!text) return text.error();
  json j = json::parse(*text, nullptr, false);
  ServiceHeartbeatInfo info;
  std::optional<WallTime> timestamp;
  // A heartbeat without a usable time says nothing, so the timestamp is required here; pid and
  // uptime may be missing.
  if (!j.is_object() || !TakeTime(j, "timestamp", &timestamp) || !Take(j, "pid", &info.pid) ||
      !Take(j, "uptime_seconds", &info.uptime_seconds) || !timestamp) {
    return Error("invalid heartbeat file");
  }
  info.timestamp = *timestamp;
  return info;
}

Result<ServiceExitInfo> readServiceExit(const DataDir& data_dir) {
  Result<std::string> text = ReadRecord(data_dir, kServiceExitFile);
  if (!text) return text.error();
  json j = json::parse(*text, nullptr, false);
  ServiceExitInfo info;
  std::optional<WallTime> timestamp;
  // Members may be missing but not of the wrong type: an empty object "{}" is accepted and yields
  // the defaults.
  if (!j.is_object() || !Take(j, "exit_code", &info.exit_code) ||
      !Take(j, "error_message", &info.error_message) ||
      !Take(j, "uptime_seconds", &info.uptime_seconds) || !TakeTime(j, "timestamp", &timestamp)) {
    return Error("invalid exit file");
  }
  info.timestamp = timestamp.value_or(WallTime{});
  return info;
}

}  // namespace vantora::service
