// The Windows service VantoraNetworkHost ("vantora-core --service"): starts one host child
// ("--service-host"), relays the manager's stop, shutdown and power requests to it over its
// standard input, journals the run in marker files and reports its state to the manager. It
// never restarts the child: when the child ends, the service ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/scm/service_control.h"
#include "client/runtime/service/control_channel.h"
#include "client/runtime/service/crash_check.h"
#include "client/runtime/service/crash_log.h"
#include "client/runtime/service/data_dir.h"
#include "client/runtime/service/network_mode.h"

namespace vantora::service {

inline constexpr std::string_view kServiceName = "VantoraNetworkHost";
inline constexpr std::string_view kServiceHostVerb = "--service-host";
inline constexpr std::string_view kOwnerSidFile = "owner.sid";
inline constexpr std::string_view kHostTokenEnv = "VANTORA_HOST_TOKEN_FILE";
inline constexpr std::string_view kPipeUserSidEnv = "VANTORA_PIPE_USER_SID";

inline constexpr uint32_t kAcceptedControls = platform::kServiceAcceptStop |
                                              platform::kServiceAcceptShutdown |
                                              platform::kServiceAcceptPowerEvent;  // 0x45
inline constexpr uint32_t kStopWaitHintMs = 120000;
inline constexpr std::chrono::seconds kStopGrace{110};
inline constexpr std::chrono::seconds kKillGrace{5};
inline constexpr std::chrono::seconds kCheckpointInterval{1};
inline constexpr std::chrono::seconds kHeartbeatInterval{15};

// The service's run in the protected mode: the installed protected parent's service loop, which
// reports every status itself and returns (service-specific, exit code).
using ProtectedServiceRun = std::function<std::pair<bool, uint32_t>(
    const Context& ctx, platform::ServiceRequestQueue& requests,
    platform::ServiceStatusReporter& status)>;

// What the service does in the protected mode, given by the protected deployment: the native
// policy acceptance of the mode (none refuses it, so the mode never runs) and the preparation of
// the installed parent, whose run then takes the place of the "--service-host" child.
struct ProtectedServiceBranch {
  NativePolicyAcceptance acceptance;
  std::function<Result<ProtectedServiceRun>(const Context& ctx)> prepare;
};

inline constexpr std::chrono::seconds kProtectedPrepareBudget{90};

struct ServiceOptions {
  // The running program; its folder is the install folder. Empty: this process's program.
  std::filesystem::path executable;
  // The program started with "--service-host". Empty: `executable`.
  std::filesystem::path child_executable;
  // Empty: "Vantora" in the ProgramData folder.
  std::filesystem::path data_dir;
  // Masks log text in the crash record. Empty: sanitizeVuruLogText.
  LogMasker mask;
  // Replaceable parts of the previous-run check (its mask is taken from `mask`).
  CrashCheckHooks crash_hooks;
  // The protected mode; without it the mode is refused like any refused mode.
  ProtectedServiceBranch protected_service;
  Clock* clock = nullptr;
};

// How the child ended, as the waiter saw it.
struct ChildExit {
  int exit_code = 0;           // 0, the child's own code, or -1 when none could be obtained
  std::optional<Error> error;  // set for every end but a clean exit with code 0
};

// What the supervision loop waits on besides the manager's requests: the child's end, the
// power writer's failure and its own timers. Thread-safe.
class ServiceEvents {
 public:
  enum class Kind { kDone, kPowerFailed, kTimer, kRequest, kRequestsClosed };
  struct Event {
    Kind kind = Kind::kDone;
    ChildExit exit;
    std::optional<Error> error;
    uint64_t timer = 0;
    platform::ServiceChangeRequest request;
  };

  void Post(Event event);
  // The child's exit result; only the first one counts.
  void PostDone(ChildExit exit);
  // The power writer's failure; only the first one counts.
  void PostPowerFailure(const Error& error);
  Event Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool done_posted_ = false;
  bool power_failure_posted_ = false;
};

// The supervision state built once the child runs, and its loop.
struct vuruServiceControl {
  DataDir dataDir;
  WallTime startTime;
  ControlChannel* control = nullptr;
  std::function<void()> kill;
  std::shared_ptr<ServiceEvents> events;  // done, powerFailed
  PowerQueue* powerEvents = nullptr;
  std::function<void(uint8_t)> logPower;
  std::function<void(std::string_view step, const Error&)> logFailure;
  std::function<void()> cleanExit;
  Duration stopGrace = kStopGrace;
  Duration killGrace = kKillGrace;
  Duration checkpointInterval = kCheckpointInterval;
  Duration heartbeatInterval = kHeartbeatInterval;
  Clock* clock = nullptr;

  // Reports running and serves requests until the child ends, the manager goes away, the power
  // relay fails or a forced stop runs out. Returns (false, 0) only after a requested stop that
  // the child completed by itself in time, else (false, 1).
  std::pair<bool, uint32_t> run(platform::ServiceRequestQueue& requests,
                                platform::ServiceStatusReporter& status);
};

class vantoraService : public platform::ServiceHandler {
 public:
  explicit vantoraService(ServiceOptions options = {});
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    platform::ServiceRequestQueue& requests,
                                    platform::ServiceStatusReporter& status) override;

 private:
  // The protected mode, once the mode choice admitted it: the installed parent prepared under
  // its 90 s budget (failure: exit code 1, nothing created), then the data folder and its run
  // records, then the parent's service loop; a clean exit is recorded when the loop ends with 0.
  std::pair<bool, uint32_t> ExecuteProtected(const std::filesystem::path& data_path,
                                             platform::ServiceRequestQueue& requests,
                                             platform::ServiceStatusReporter& status, Clock& clk);

  ServiceOptions options_;
};

// The data folder: options.data_dir, else "Vantora" in the ProgramData folder (empty when that
// folder cannot be found).
std::filesystem::path ServiceDataDir(const ServiceOptions& options);

// Runs the service under the manager's dispatcher; when the dispatcher fails (the process was
// not started as a service), writes step "scm_run" to service-startup.log and returns the error.
Status runWindowsService(const ServiceOptions& options = {});

// The "--service" entry: 0 once the service ran and stopped, 1 when it could not run.
int RunServiceWrapper(const ServiceOptions& options = {});

}  // namespace vantora::service
