// The marker files of one service run in the data folder, from which the next start tells a
// crash from a clean stop: service.active, service.clean_exit, service.stopping,
// service.heartbeat and service.exit. They are plain whole-file writes whose failures are
// ignored; nothing here ever stops the service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/service/data_dir.h"

namespace vantora::service {

inline constexpr std::string_view kServiceActiveFile = "service.active";
inline constexpr std::string_view kServiceCleanExitFile = "service.clean_exit";
inline constexpr std::string_view kServiceStoppingFile = "service.stopping";
inline constexpr std::string_view kServiceHeartbeatFile = "service.heartbeat";
inline constexpr std::string_view kServiceExitFile = "service.exit";
inline constexpr std::string_view kServiceCrashPendingFile = "service-crash-pending.json";
inline constexpr std::string_view kServiceHostLogFile = "service-host.log";
inline constexpr std::string_view kServiceStartupLogFile = "service-startup.log";
inline constexpr std::string_view kHostTokenFile = "host.token";
// The key of the part of service-host.log that the last start classified.
inline constexpr std::string_view kServiceLogCheckedFile = "service-host.log.checked";

inline constexpr std::string_view kStopReasonStop = "stop";
inline constexpr std::string_view kStopReasonOsShutdown = "os_shutdown";

struct ServiceStoppingInfo {
  std::string reason;
  WallTime timestamp;
  int pid = 0;
};

struct ServiceHeartbeatInfo {
  WallTime timestamp;
  int pid = 0;
  int64_t uptime_seconds = 0;
};

struct ServiceExitInfo {
  int exit_code = 0;
  std::string error_message;
  int64_t uptime_seconds = 0;
  WallTime timestamp;
};

// Writers: nothing when `data_dir` is empty; the file is written whole inside the open data
// folder (a finished temporary file renamed over it, never through a link) and every failure
// is ignored. Times come from `clock`.
void recordServiceStopping(const DataDir& data_dir, std::string_view reason,
                           Clock& clock = Clock::System());
// `start_time`: when the child was started (no uptime without one).
void recordServiceHeartbeat(const DataDir& data_dir, std::optional<WallTime> start_time,
                            Clock& clock = Clock::System());
void recordServiceExit(const DataDir& data_dir, int exit_code, std::string_view exit_error,
                       Duration run_time, Clock& clock = Clock::System());
// service.clean_exit, then the other markers removed: only it remains.
void recordCleanExit(const DataDir& data_dir, Clock& clock = Clock::System());
// service.active: "<local RFC 3339> pid=<pid>\n".
void recordServiceActive(const DataDir& data_dir, Clock& clock = Clock::System());

// Readers. An empty data folder reads as a missing file (code 2).
Result<ServiceStoppingInfo> readServiceStopping(const DataDir& data_dir);
Result<ServiceHeartbeatInfo> readServiceHeartbeat(const DataDir& data_dir);
Result<ServiceExitInfo> readServiceExit(const DataDir& data_dir);

// Shared by the record writers: one file of the data folder written whole without following a
// link, 0644 (the signed-in user's interface reads the crash record), failures ignored.
void WriteRecordFile(const DataDir& data_dir, std::string_view name, std::string_view bytes);
void RemoveRecordFile(const DataDir& data_dir, std::string_view name);

// JSON as the records carry it: members in the given order, text that is not UTF-8 replaced,
// "<", ">", "&", U+2028 and U+2029 written as \u escapes; compact, or indented by `indent`
// spaces. Nothing when it cannot be encoded.
std::optional<std::string> EncodeRecord(const nlohmann::ordered_json& record, int indent = -1);

}  // namespace vantora::service
