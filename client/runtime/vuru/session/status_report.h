// The session's status as the user interface sees it: derived from the stored record at each
// call (a stale or unprotected connected session, a guard left without a session, a degraded one
// still guarded), the diagnostics of the current attempt, and whether the session is idle. Memory
// only: it never waits for a running operation.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/vuru/session/session_core.h"
#include "client/runtime/vuru/session/status.h"

namespace vantora::vuru {

class StatusReport {
 public:
  // A connected record whose last healthy round is older than this is reported unhealthy.
  static constexpr Duration kFreshness = std::chrono::seconds(15);

  explicit StatusReport(SessionCore& core);
  StatusReport(const StatusReport&) = delete;
  StatusReport& operator=(const StatusReport&) = delete;

  // The reported status. Writes back only the end of a connected period that a long reconnect
  // interrupted.
  VuruVPNStatus Status();
  // Not closed, no session, no engine, cleanup verified and no protection pending.
  bool Idle();
  // A copy of the last successful connect request (empty when none); the caller wipes it.
  std::string ReconnectParams();

 private:
  SessionCore& core_;
  std::mutex& mu_;       // core_.mu
  SessionState& state_;  // core_.state, guarded by mu_
};

}  // namespace vantora::vuru
