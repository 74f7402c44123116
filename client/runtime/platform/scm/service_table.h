// The manager's side of the Service Control Manager port, emulated: the service table, one JSON
// file per service at <machine root>/scm/<service>.json with the members the "sc" stand-in
// reads ("name", "displayName", "type", "state", "accepts", "exitCode", "serviceExitCode",
// "checkPoint", "waitHint", "pid", "binaryPath", "startType") plus "statuses", every status
// the current run of the service reported, in order. Readable from any process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/scm/service_control.h"

namespace vantora::platform {

// The service the system installs.
inline constexpr std::string_view kVantoraServiceName = "VantoraNetworkHost";

struct ServiceConfig {
  std::string display_name;
  // The command line the manager runs: a program path (in double quotes when it holds blanks)
  // and its arguments, e.g. "\"/opt/vantora/vantora-core\" --service".
  std::string binary_path;
  uint32_t start_type = 2;  // automatic
};

struct ServiceRecord {
  std::string name;
  ServiceConfig config;
  ServiceStatus status;
  ProcessId pid = 0;
  std::vector<ServiceStatus> statuses;
};

// <machine root>/scm/<name>.json. Code 87 for a name that is not a service name
// (IsServiceName).
Result<std::filesystem::path> ServiceTablePath(std::string_view name);

// Installs (or reconfigures) a service; a new one is stopped.
Status InstallService(std::string_view name, const ServiceConfig& config);

// The service's entry; 1060 when it is not installed (names compare case-insensitively).
Result<ServiceRecord> QueryService(std::string_view name);
// The process id of a running service, else 0.
Result<ProcessId> ServicePid(std::string_view name);
Result<std::string> ServiceBinaryPath(std::string_view name);

// ControlService(SERVICE_CONTROL_STOP) for a service that only the table knows, such as another
// application's service on the emulated machine: 1060 when it is not installed, 1062 when it is
// stopped, 1052 when it does not accept stop. The row then reads stopped (state 1), unless it
// says "onStop": "ignore", in which case the request is taken and the service keeps running. A
// service that a harness runs (its row names a "pid") is controlled through that harness: 1061.
Status RequestServiceStop(std::string_view name);

// StartService for a service that only the table knows: 1060 when it is not installed, 1056
// when it is running; a stopped row then reads running, and its "starts" member counts the
// starts asked for. A service that a harness runs is started by that harness: 1061.
Status RequestServiceStart(std::string_view name);

// Splits a service command line into the program and its arguments: a leading double-quoted
// program path may hold blanks; arguments are separated by blanks. Code 87 when there is no
// program or a quote is not closed.
Result<std::vector<std::string>> SplitServiceCommandLine(std::string_view command_line);

}  // namespace vantora::platform
