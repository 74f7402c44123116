// The service side of the Service Control Manager port: the status values a service reports,
// the control requests it receives, and the dispatcher that connects a service process to the
// manager and runs its handler. On this platform the manager is emulated (scm_harness.h): it
// starts the service program with a control channel whose descriptor it names in
// VANTORA_SCM_CHANNEL; a process started any other way is not a service (1063).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform {

// Service states.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// Controls a service may accept, and the control codes sent to it.
inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptShutdown = 0x4;
inline constexpr uint32_t kServiceAcceptPowerEvent = 0x40;
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlPowerEvent = 13;

// Power event types of kServiceControlPowerEvent.
inline constexpr uint32_t kPowerEventSuspend = 4;           // PBT_APMSUSPEND
inline constexpr uint32_t kPowerEventResumeAutomatic = 18;  // PBT_APMRESUMEAUTOMATIC

// The manager reports its failures with the service codes of win_codes.h (1052 to 1067).

// The environment variable naming the control channel's descriptor.
inline constexpr char kScmChannelEnv[] = "VANTORA_SCM_CHANNEL";

struct ServiceStatus {
  uint32_t state = kServiceStopped;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ServiceChangeRequest {
  uint32_t control = 0;
  uint32_t event_type = 0;  // kServiceControlPowerEvent only

  friend bool operator==(const ServiceChangeRequest&, const ServiceChangeRequest&) = default;
};

// The requests the manager sends to a running service, in order. Thread-safe.
class ServiceRequestQueue {
 public:
  void Push(ServiceChangeRequest request);
  // No more requests will come (the manager went away).
  void Close();
  // The next request; nothing once the queue is closed and drained; the context's error when
  // the context ends first.
  Result<std::optional<ServiceChangeRequest>> Next(const Context& ctx);

 private:
  ContextCondition cond_;
  std::deque<ServiceChangeRequest> items_;
  bool closed_ = false;
};

// Where a service reports its status. Thread-safe in every implementation.
class ServiceStatusReporter {
 public:
  virtual ~ServiceStatusReporter() = default;
  // Hands the status to the manager. Fails when the manager cannot take it: it went away (109),
  // or it did not take the status before `ctx` ended (the context's error).
  virtual Status Report(const Context& ctx, const ServiceStatus& status) = 0;
  // The same, waiting as long as the manager takes.
  Status Report(const ServiceStatus& status) { return Report(Context::Background(), status); }
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it ends. Returns (service-specific, exit code): the dispatcher then
  // reports the service stopped with that code (as a Win32 code, or as a service-specific code
  // behind 1066 when the flag is set).
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                            ServiceRequestQueue& requests,
                                            ServiceStatusReporter& status) = 0;
};

// Connects this process to the manager as the service `service_name` and runs the handler on
// the calling thread; returns once the service has stopped. Fails with 1063 when the process
// was not started by the manager, or for another service name. The channel is not passed on to
// children this process starts.
Status RunServiceDispatcher(std::string_view service_name, ServiceHandler& handler);

}  // namespace vantora::platform
