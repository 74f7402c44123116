// The ways a session ends and the guard is armed or lifted outside a connect: stop, the retiring
// of an earlier run's engine, shutdown, the protection's release, strict-mode changes and the
// offline teardown of an uninstall or upgrade.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/session/monitor.h"
#include "client/runtime/vuru/session/session_core.h"

namespace vantora::vuru {

class SessionStopper {
 public:
  static constexpr Duration kStrictModeGuardBudget = std::chrono::seconds(10);

  // Proves that no engine, adapter, route or filter of the session remains.
  using AbsenceCheck = std::function<vantora::Status(const Context&)>;

  // Shutdown joins `monitor`.
  SessionStopper(SessionCore& core, SessionMonitor& monitor);
  SessionStopper(const SessionStopper&) = delete;
  SessionStopper& operator=(const SessionStopper&) = delete;

  vantora::Status Stop(const Context& ctx, std::string_view session_id);
  vantora::Status RetireLeftover(const Context& ctx);
  vantora::Status Shutdown(const Context& ctx);
  vantora::Status ReleaseProtection(const Context& ctx);
  vantora::Status SetStrictMode(bool enabled);
  // Closes the controller for the offline cleanup; the guard is released unless
  // `keep_strict_guard`.
  vantora::Status PrepareOfflineTeardown(const Context& ctx, const AbsenceCheck& absent,
                                         bool keep_strict_guard);

 private:
  // What SetStrictMode must do to the guard of a session that is down.
  enum class GuardChange { kNone, kArm, kRelease };
  GuardChange StrictGuardChangeLocked(bool enabled, bool protection_active) const;
  bool EngineActiveLocked() const;

  SessionCore& core_;
  std::mutex& mu_;       // core_.mu
  SessionState& state_;  // core_.state, guarded by mu_
  SessionMonitor& monitor_;
};

}  // namespace vantora::vuru
