// The service process's own lines: failures of its start and run in service-startup.log
// (appended, never capped), and the lines it adds to service-host.log: power events relayed to
// the host and the mark of each host start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/service/data_dir.h"

namespace vantora::service {

// Failure steps of service-startup.log.
inline constexpr std::string_view kStepScmRun = "scm_run";
inline constexpr std::string_view kStepExecutable = "executable";
inline constexpr std::string_view kStepDataDir = "data_dir";
inline constexpr std::string_view kStepOwnerSid = "owner_sid";
inline constexpr std::string_view kStepChildLog = "child_log";
inline constexpr std::string_view kStepStdinPipe = "stdin_pipe";
inline constexpr std::string_view kStepHostStart = "host_start";
inline constexpr std::string_view kStepPowerForward = "power_forward";
inline constexpr std::string_view kStepPowerQueue = "power_queue";
inline constexpr std::string_view kStepStartupInfo = "startup_info";

// Appends "<local RFC 3339> <step>: <error text>\n" to service-startup.log in the data folder,
// creating the folder (as the service's checked data folder) and the file (0600) when missing.
// Nothing happens without an error, and any failure is silent.
void logServiceFailure(const std::filesystem::path& data_dir, std::string_view step,
                       const std::optional<Error>& error, Clock& clock = Clock::System());
// The same in the data folder already checked and open; nothing when it is empty.
void logServiceFailure(const DataDir& data_dir, std::string_view step,
                       const std::optional<Error>& error, Clock& clock = Clock::System());

// "<local RFC 3339> power_event=0x04\n".
std::string PowerEventLine(WallTime now, uint8_t event);

// The line the service writes into service-host.log just before it starts the host, so the
// next start reads only what the last host run wrote:
// "<local RFC 3339> vantora_service_host_start pid=<service pid>\n".
std::string HostStartLine(WallTime now, int service_pid);

// The part of `log` after the last host start line; all of it when there is none.
std::string_view LogSinceLastHostStart(std::string_view log);

}  // namespace vantora::service
