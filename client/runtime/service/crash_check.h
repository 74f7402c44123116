// How the previous service run ended (crash, clean stop, system shutdown or an incomplete stop),
// read from what it left in the data folder at the next start, and the crash record
// service-crash-pending.json through which the user interface learns of a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/service/crash_log.h"
#include "client/runtime/service/data_dir.h"
#include "client/runtime/service/shutdown_events.h"
#include "client/runtime/service/system_diagnostics.h"

namespace vantora::service {

// The log is read up to its last 1 MiB.
inline constexpr size_t kCrashLogReadBytes = 1048576;

struct ServiceCrashInfo {
  int schema = 1;
  std::string timestamp;
  bool crashed = true;
  std::string fatal_line;
  std::string top_frame;
  std::string signature;
  std::string trace_tail;
  bool reported = false;
  std::string cpu_model;
  std::string cpu_features;
  std::string windows_build;
  std::optional<int> exit_code;
  std::string run_host_error;
  std::string git_commit;
  int64_t uptime_seconds = 0;

  // Indented by two spaces, keys in record order, no trailing line feed.
  std::optional<std::string> Encode() const;
};

// kNoHostRun: no host was started since the last check (the starts in between failed before
// their child), so there is nothing new to classify and nothing is recorded again.
enum class PreviousRun { kCrash, kClean, kShutdown, kStop, kNoHostRun };

struct PreviousRunReport {
  PreviousRun kind = PreviousRun::kClean;
  std::optional<ServiceCrashInfo> crash;  // the record written, for a crash
};

// The replaceable parts of the check.
struct CrashCheckHooks {
  // Masks every text of the crash record taken from the log; default sanitizeVuruLogText.
  LogMasker mask;
  // systemShutdownEventsChecker; default: wevtutil from the system folder.
  std::function<Result<ShutdownEvents>(std::optional<WallTime> since)> shutdown_events;
  std::function<SystemDiagnostics()> diagnostics;  // default getSystemDiagnostics
  std::function<std::string()> git_commit;         // default getGitCommit
  Clock* clock = nullptr;                          // default the system clock
};

// Classifies the previous run from its markers and from the log its host wrote since the
// service last started it, acts on the class (a crash record; or the suppression line in
// service-startup.log and the removal of the stale markers), then records this run's start:
// service.active and a first heartbeat. Each part of the log is classified once: the key of the
// part last classified is kept in service-host.log.checked, and while no new host start follows
// it, later starts record nothing about it again (kNoHostRun). Never fails; an empty data
// folder does nothing.
PreviousRunReport checkAndRecordPreviousServiceCrash(const DataDir& data_dir,
                                                     const CrashCheckHooks& hooks = {});

// VANTORA_GIT_COMMIT of the service process (this build embeds no commit), or empty.
std::string getGitCommit();

}  // namespace vantora::service
