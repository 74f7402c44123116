// The emulated Service Control Manager: starts a service's program with a control channel,
// delivers Stop, Shutdown, Interrogate and power events as the real manager would (refusing
// controls the service does not accept or cannot take in its state), and records every status
// the service reports in the service table. A service belongs to the harness that started it;
// destroying the harness kills service processes still running.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/scm/service_table.h"

namespace vantora::platform {

struct ScmStartOptions {
  // Arguments handed to the service's handler (not to the program's command line).
  std::vector<std::string> args;
  // Changes to the harness process's environment for the service process.
  std::map<std::string, std::optional<std::string>> environment_overrides;
  // The service's standard output and error go to the harness's (services have none).
  bool inherit_output = false;
};

class EmulatedScm {
 public:
  EmulatedScm();
  ~EmulatedScm();
  EmulatedScm(const EmulatedScm&) = delete;
  EmulatedScm& operator=(const EmulatedScm&) = delete;

  // StartService: 1060 when not installed, 1056 when already running, the spawn error when the
  // program cannot start. The service is start pending until it reports otherwise.
  Status Start(std::string_view name, const ScmStartOptions& options = {});

  // ControlService: 1062 when the service does not run, 1052 when it does not accept the
  // control, 1061 when its state cannot take it (start or stop pending).
  Status Control(std::string_view name, uint32_t control, uint32_t event_type = 0);
  Status Stop(std::string_view name) { return Control(name, kServiceControlStop); }

  // Waits until the service's current status has `state`; its record then, or 1460 (timeout).
  Result<ServiceRecord> WaitForState(std::string_view name, uint32_t state,
                                     std::chrono::milliseconds timeout);
  // Waits until the service process has exited; its exit status (-1 when killed by a signal),
  // or 1460 (timeout).
  Result<int> WaitForExit(std::string_view name, std::chrono::milliseconds timeout);

  // Every status the current run reported, in order.
  std::vector<ServiceStatus> Statuses(std::string_view name);
  // The service process's pid, or 0.
  ProcessId Pid(std::string_view name);

  struct Run;

 private:
  std::shared_ptr<Run> Find(std::string_view name);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Run>> runs_;  // by lower-case name
};

}  // namespace vantora::platform
