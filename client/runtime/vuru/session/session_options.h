// The settings and hooks the assembly gives the VPN session controller before its first call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/session/protection.h"

namespace vantora::vuru {

// The hooks the assembly installs; an empty hook skips its step. None is ever called with the
// controller's lock held.
struct VuruVPNHooks {
  // Persists the strict-mode choice / the autoconnect flag.
  std::function<vantora::Status(bool)> SaveSettings;
  std::function<vantora::Status(bool)> SetAutoConnect;
  // Starts watching the calling UI process for the session; returns at once.
  std::function<void(std::string_view session_id, int64_t pid)> WatchUIProcess;
  // Admission into the host's network lifecycle: fails fast when the network is busy; on success
  // the returned function ends the admission.
  std::function<Result<std::function<void()>>(const Context&)> Admit;
  // Turns a connect request into the prepared request {"config": {...}}.
  std::function<Result<std::string>(const Context&, std::string_view request)> Prepare;
  // Adapt a configuration to the current network before a reconnect / rebuild it from the stored
  // connect request.
  std::function<Result<std::string>(const Context&, std::string_view config)>
      RefreshReconnectConfig;
  std::function<Result<std::string>(const Context&, std::string_view request,
                                    std::string_view config)>
      PrepareReconnect;
  // A clock-skew code when the system clock is known to be wrong.
  std::function<std::optional<std::string>(const Context&)> ClockSkew;
  // Builds the support report for the client of the pipe connection `pipe_handle` (0: not asked
  // over the pipe) and answers its result document.
  std::function<Result<std::string>(const Context&, std::string_view params, uintptr_t pipe_handle)>
      CollectReport;
  std::function<vantora::Status(const Context&, std::string_view app_name)> ResolveConflict;
  // Timing of each traced step; must not block.
  std::function<void(std::string_view stage, Duration elapsed)> TraceConnect;
};

struct VuruVPNOptions {
  std::shared_ptr<VuruVPNProtection> protection;  // the service always sets one
  int reconnect_attempts = 0;  // tries of the reconnect ladder; 0 or less ends the session
  bool strict_mode = false;    // the persisted strict-mode choice
  Duration soft_recovery_timeout = std::chrono::seconds(60);
  std::vector<Duration> background_retry_delays = {
      std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120),
      std::chrono::seconds(300)};
  VuruVPNHooks hooks;
};

}  // namespace vantora::vuru
