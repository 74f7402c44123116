#include "client/runtime/service/crash_check.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/logmask/sanitize.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/service/run_records.h"
#include "client/runtime/service/service_log.h"

namespace vantora::service {
namespace {

using nlohmann::ordered_json;

std::optional<WallTime> ModTime(const DataDir& data_dir, std::string_view name) {
  if (data_dir.empty()) return std::nullopt;
  Result<platform::FileInfo> info = platform::InfoInFolder(data_dir.handle(), name);
  if (!info) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(info->mtime_sec) + std::chrono::nanoseconds(info->mtime_nsec)));
}

// The last kCrashLogReadBytes of the log, without following a link; empty when unreadable.
std::string ReadLogTail(const DataDir& data_dir) {
  Result<platform::FileHandle> log =
      platform::OpenInFolder(data_dir.handle(), kServiceHostLogFile,
                             {.access = platform::FileAccess::kRead, .never_block = true});
  if (!log) return {};
  Result<platform::FileInfo> info = platform::Info(*log);
  if (!info || info->type != platform::FileType::kRegular) return {};
  const uint64_t from = info->size > kCrashLogReadBytes ? info->size - kCrashLogReadBytes : 0;
  Result<std::string> text =
      platform::ReadFileAt(*log, from, static_cast<size_t>(info->size - from));
  return text ? std::move(*text) : std::string();
}

int64_t WholeSecondsOf(Duration d) {
  return d.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(d).count() : 0;
}

void RemoveStaleRunMarkers(const DataDir& data_dir) {
  for (std::string_view name :
       {kServiceStoppingFile, kServiceExitFile, kServiceHeartbeatFile, kServiceCrashPendingFile}) {
    RemoveRecordFile(data_dir, name);
  }
}

// What names the part of the log a check classifies: the digest of the last host start line and
// everything after it (or of the whole text read, without a start line). The same key at the
// next start means no host was started in between.
std::string LogPartKey(std::string_view log_tail, std::string_view part) {
  size_t from = static_cast<size_t>(part.data() - log_tail.data());
  if (from > 0) {
    const size_t previous_lf = from >= 2 ? log_tail.rfind('\n', from - 2) : std::string_view::npos;
    from = previous_lf == std::string_view::npos ? 0 : previous_lf + 1;
  }
  return crypto::HexEncode(crypto::Sha256(log_tail.substr(from)));
}

std::string LastClassifiedKey(const DataDir& data_dir) {
  Result<fs::CappedRead> read =
      fs::ReadCappedAt(data_dir.folder(), std::string(kServiceLogCheckedFile), 128);
  if (!read || read->too_large) return {};
  std::string key = std::move(read->data);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

// Classifies the previous run from its markers and the part of the log it wrote, and acts on
// the class.
PreviousRunReport Classify(const DataDir& data_dir, const CrashCheckHooks& hooks,
                           const LogMasker& mask, Clock& clock, std::string_view log) {
  PreviousRunReport report;
  // 1. What the previous run left.
  const std::optional<WallTime> active = ModTime(data_dir, kServiceActiveFile);
  const std::optional<WallTime> clean = ModTime(data_dir, kServiceCleanExitFile);
  const Result<ServiceStoppingInfo> stopping = readServiceStopping(data_dir);
  const Result<ServiceHeartbeatInfo> heartbeat = readServiceHeartbeat(data_dir);
  const Result<ServiceExitInfo> exit = readServiceExit(data_dir);

  // 2. The log's fatal block and the host's last error.
  ServiceCrashParse parsed = parseServiceCrashFromLog(log, mask);
  std::string run_host_error = extractRunHostError(log);
  if (run_host_error.empty() && exit) run_host_error = exit->error_message;

  // 3, 4. Ungraceful, and if so, was it the machine going down?
  const bool ungraceful = active && (!clean || *active > *clean);
  const std::string reason = stopping ? stopping->reason : std::string();
  std::optional<ShutdownEvents> events;
  if (ungraceful && !parsed.found && reason != kStopReasonOsShutdown) {
    const std::optional<WallTime> since = heartbeat ? heartbeat->timestamp : *active;
    auto checker = hooks.shutdown_events ? hooks.shutdown_events : [](std::optional<WallTime> s) {
      return checkSystemShutdownEvents(s, Context::Background());
    };
    if (Result<ShutdownEvents> found = checker(since); found && found->found) events = *found;
  }

  // 5. The class.
  if (parsed.found) {
    report.kind = PreviousRun::kCrash;
  } else if (!ungraceful) {
    report.kind = PreviousRun::kClean;
  } else if (reason == kStopReasonOsShutdown || events) {
    report.kind = PreviousRun::kShutdown;
  } else if (reason == kStopReasonStop) {
    report.kind = PreviousRun::kStop;
  } else {
    report.kind = PreviousRun::kCrash;
  }

  // 6. Act on it.
  const WallTime now = clock.Now();
  switch (report.kind) {
    case PreviousRun::kCrash: {
      ServiceCrashInfo crash;
      crash.timestamp = timefmt::FormatRFC3339NanoLocal(now);
      crash.fatal_line = parsed.fatal_line;
      crash.top_frame = parsed.top_frame;
      crash.signature = parsed.signature;
      crash.trace_tail = parsed.trace_tail;
      const SystemDiagnostics facts =
          hooks.diagnostics ? hooks.diagnostics() : getSystemDiagnostics();
      crash.cpu_model = facts.cpu_model;
      crash.cpu_features = facts.cpu_features;
      crash.windows_build = facts.windows_build;
      if (exit) crash.exit_code = exit->exit_code;
      crash.run_host_error = MaskLogText(mask, run_host_error);
      crash.git_commit = hooks.git_commit ? hooks.git_commit() : getGitCommit();
      if (exit && exit->uptime_seconds >= 1) {
        crash.uptime_seconds = exit->uptime_seconds;
      } else if (heartbeat && heartbeat->uptime_seconds >= 1) {
        crash.uptime_seconds = heartbeat->uptime_seconds;
      } else if (active) {
        crash.uptime_seconds = WholeSecondsOf(now - *active);
      }
      if (std::optional<std::string> text = crash.Encode()) {
        WriteRecordFile(data_dir, kServiceCrashPendingFile, *text);
      }
      report.crash = std::move(crash);
      break;
    }
    case PreviousRun::kClean:
      RemoveRecordFile(data_dir, kServiceCrashPendingFile);
      break;
    case PreviousRun::kShutdown: {
      const std::string source =
          events ? "system log event (" + events->detail + ")" : std::string("marker os_shutdown");
      logServiceFailure(data_dir, kStepStartupInfo,
                        Error("previous service run ended due to OS shutdown/reboot [" + source +
                              "]; crash report suppressed"),
                        clock);
      RemoveStaleRunMarkers(data_dir);
      break;
    }
    case PreviousRun::kStop:
      logServiceFailure(data_dir, kStepStartupInfo,
                        Error("previous service run received stop command; clean teardown "
                              "incomplete; crash report suppressed"),
                        clock);
      RemoveStaleRunMarkers(data_dir);
      break;
    case PreviousRun::kNoHostRun:
      break;
  }
  return report;
}

}  // namespace

std::optional<std::string> ServiceCrashInfo::Encode() const {
  ordered_json j;
  j["schema"] = schema;
  j["timestamp"] = timestamp;
  j["crashed"] = crashed;
  j["fatal_line"] = fatal_line;
  j["top_frame"] = top_frame;
  j["signature"] = signature;
  j["trace_tail"] = trace_tail;
  j["reported"] = reported;
  if (!cpu_model.empty()) j["cpu_model"] = cpu_model;
  if (!cpu_features.empty()) j["cpu_features"] = cpu_features;
  if (!windows_build.empty()) j["windows_build"] = windows_build;
  if (exit_code) j["exit_code"] = *exit_code;
  if (!run_host_error.empty()) j["run_host_error"] = run_host_error;
  if (!git_commit.empty()) j["git_commit"] = git_commit;
  if (uptime_seconds != 0) j["uptime_seconds"] = uptime_seconds;
  return EncodeRecord(j, 2);
}

std::string getGitCommit() {
  const char* commit = std::getenv("VANTORA_GIT_COMMIT");
  return commit == nullptr ? std::string() : std::string(commit);
}

PreviousRunReport checkAndRecordPreviousServiceCrash(const DataDir& data_dir,
                                                     const CrashCheckHooks& hooks) {
  PreviousRunReport report;
  if (data_dir.empty()) return report;
  Clock& clock = hooks.clock != nullptr ? *hooks.clock : Clock::System();
  const LogMasker mask = hooks.mask ? hooks.mask : LogMasker(logmask::sanitizeVuruLogText);

  // Only what the last host run wrote: an old fatal block from an earlier run that was
  // already reported (or followed by clean stops) must not be reported again.
  const std::string log_tail = ReadLogTail(data_dir);
  const std::string_view log = LogSinceLastHostStart(log_tail);
  const std::string part_key = LogPartKey(log_tail, log);
  if (part_key == LastClassifiedKey(data_dir)) {
    // No host was started since the last check: the runs in between ended before their child
    // (each failure has its line in service-startup.log), and what the log says was classified
    // and acted on once already.
    report.kind = PreviousRun::kNoHostRun;
  } else {
    report = Classify(data_dir, hooks, mask, clock, log);
    // Without the key the same part is classified again next time: harmless.
    (void)fs::WriteFileAtomicAt(data_dir.folder(), kServiceLogCheckedFile, part_key + "\n");
  }

  // 7. This run.
  recordServiceActive(data_dir, clock);
  recordServiceHeartbeat(data_dir, clock.Now(), clock);
  return report;
}

}  // namespace vantora::service
