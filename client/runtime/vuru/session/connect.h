// Connect: one session from its admission to its first healthy round (the preparation, the
// engine, the protection, the engine's start and the health rounds within the start budget),
// then the session's monitor; a failure cleans up and leaves its code in the status.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/session/monitor.h"
#include "client/runtime/vuru/session/session_core.h"

namespace vantora::vuru {

class SessionConnector {
 public:
  static constexpr Duration kStartBudget = std::chrono::seconds(50);
  static constexpr Duration kHealthRetryWait = std::chrono::milliseconds(50);
  static constexpr Duration kProtectionReleaseBudget = std::chrono::seconds(10);
  static constexpr Duration kClockSkewBudget = std::chrono::seconds(5);
  // A prepared request larger than this is refused (1 MiB plus 1 KiB).
  static constexpr size_t kMaxPreparedRequest = 1049600;

  // `monitor` watches each session this brings up.
  SessionConnector(SessionCore& core, SessionMonitor& monitor);
  SessionConnector(const SessionConnector&) = delete;
  SessionConnector& operator=(const SessionConnector&) = delete;

  // Brings one session up from a connect request. With `resume` (the session an update
  // interrupted), a strict guard the host before the update left in force is taken over instead
  // of armed. Every error is a ConnectFailure (its text is the failure code).
  vantora::Status Connect(const Context& ctx, std::string_view request, bool resume);

 private:
  struct ConnectRun;

  vantora::Status ConnectLeased(const Context& ctx, std::string_view request, ConnectRun& run);
  vantora::Status ConnectWithEngine(const Context& ctx, ConnectRun& run,
                                    const std::shared_ptr<VuruVPNEngine>& engine);
  vantora::Status FailStartedConnect(ConnectRun& run, const Error& err);
  void FinishConnectWithoutEngine(ConnectRun& run, const std::optional<Error>& err);
  std::string FailedConnectReason(const std::optional<Error>& err, std::string_view stage) const;
  vantora::Status CleanupFailedConnect(std::string_view next_state, std::string_view reason);

  SessionCore& core_;
  std::mutex& mu_;       // core_.mu
  SessionState& state_;  // core_.state, guarded by mu_
  SessionMonitor& monitor_;
};

}  // namespace vantora::vuru
