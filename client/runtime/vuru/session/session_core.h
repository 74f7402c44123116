// What every part of the VPN session controller works on: the session's state under its one
// lock, the operation lease, the wake signals and the connect trace, and the primitives that
// more than one part uses (the engine's cleanup, the protection's release outside a lease, a
// health check, the healthy mark, the power test, traced steps).
//
// The parts (connect, monitor, stop and strict mode, status report) each hold a reference to one
// SessionCore; VuruVPN owns the core and the parts.
//
// Locks, in the order they are taken:
//   1. the operation lease (`lease`), a one-slot token: connect, stop, shutdown, protection
//      release, strict-mode changes that arm or release, the offline teardown and each monitor
//      round (with its whole reconnect ladder) hold it. It is never taken with `mu` held.
//   2. `mu`, the one mutex of the session's state, held only for short sections: never across an
//      engine's Start, Stop or Health, a protection's Arm, AdoptGuard, Release or Verify, a hook,
//      a wait or a thread join.
//   3. the locks of what is called under `mu`: the protection's and the engine's cheap queries,
//      the connect trace and the wake signals' sends. None of them calls back into the session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/engine/core/lease.h"
#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/session/connection_trace.h"
#include "client/runtime/vuru/session/engine.h"
#include "client/runtime/vuru/session/protection.h"
#include "client/runtime/vuru/session/session_options.h"
#include "client/runtime/vuru/session/status.h"
#include "client/runtime/vuru/session/wake_signal.h"

namespace vantora::vuru {

// The session's state; every field is read and written only with SessionCore::mu held. Who
// writes what:
//   - the session (`life`, `cancel`, `session_strict_mode`, `reconnect_params`): begun by a
//     connect; ended by the engine's cleanup, a stop, a protection release, a failed connect or
//     the monitor's final failure; the strict-mode change sets `session_strict_mode` of a session
//     with no engine active.
//   - `engine`: recorded by a connect and by the monitor's restart; dropped only by
//     SessionCore::CleanupEngine.
//   - `status` and `reconnecting_since`: each part for the transitions it makes; the status
//     report clears an expired `connected_since`.
//   - `last_probe_checks`: a connect clears them, SessionCore::CheckEngineHealth stores them.
//   - the power flags (`suspended`, `power_pending`, `power_generation`): the power event sets
//     them; a connect and the monitor's restart clear `power_pending` as they take the event over.
//   - `degraded_attempts`: the monitor; the strict-mode change resets it when it falls back to
//     direct.
//   - `strict_mode`: the strict-mode change alone (its first value from the options).
//   - `closed`: shutdown, the offline teardown and the controller's end; it never turns false.
struct SessionState {
  bool strict_mode = false;
  bool session_strict_mode = false;
  std::shared_ptr<VuruVPNEngine> engine;
  std::optional<Context> life;
  std::shared_ptr<CancelScope> cancel;
  VuruVPNStatus status;
  std::vector<ConnectionCheck> last_probe_checks;
  bool closed = false;
  std::string reconnect_params;
  std::optional<WallTime> reconnecting_since;
  bool suspended = false;
  bool power_pending = false;
  uint64_t power_generation = 0;
  int degraded_attempts = 0;
};

class SessionCore {
 public:
  // Budget of one health check.
  static constexpr Duration kProbeTimeout = std::chrono::seconds(3);
  // A reconnect shorter than this keeps the connected period it interrupted.
  static constexpr Duration kConnectedSinceGrace = std::chrono::seconds(30);
  static constexpr Duration kEngineStopBudget = std::chrono::seconds(50);

  // `leftover` is an engine left by an earlier run, recorded so that a later stop retires it.
  SessionCore(VuruVPNOptions options, VuruVPNEngineFactory factory,
              std::shared_ptr<VuruVPNEngine> leftover, Clock& clock);
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  const VuruVPNOptions options;
  const VuruVPNEngineFactory factory;
  Clock& clock;
  engine::OneSlotLease lease;
  SessionWakes wakes;
  ConnectionTrace trace;

  std::mutex mu;
  SessionState state;  // guarded by mu

  // The one way an engine is taken down (without `mu`): the status stopping (reconnecting when
  // `retain_life`), the engine's Stop on a fresh budget, then `next_state` and `reason` with
  // the cleanup verified; without `retain_life` the session is dropped and its request wiped. A
  // failed Stop keeps the engine and answers "vuru_cleanup_unconfirmed".
  vantora::Status CleanupEngine(std::string_view next_state, std::string_view reason,
                                bool retain_life);
  // CleanupEngine that also ends the connected period.
  vantora::Status Cleanup(std::string_view next_state, std::string_view reason);
  // Lifts the protection for a session that is down, the lease already held by the caller:
  // the idle record on success, recovery_required when anything of the guard remains.
  vantora::Status ReleaseProtectionUnleased(const Context& ctx);
  // One health check of `engine`, recorded in the trace; its probe checks kept while the trace
  // is still in the round the check began in.
  vantora::Status CheckEngineHealth(const Context& ctx,
                                    const std::shared_ptr<VuruVPNEngine>& engine);
  // The healthy round's record, refused (false) when the session ended or a power event came
  // after `generation`.
  bool MarkHealthy(uint64_t generation);
  // Not closed, not suspended and no power event since `generation`.
  bool PowerUnchanged(uint64_t generation);

  // A traced step: its name, its start and the trace round it belongs to.
  struct TracedStep {
    std::string_view stage;
    SteadyTime start;
    uint64_t round = 0;
  };
  TracedStep BeginStep(std::string_view stage) const;
  // Reports the step's timing, and records its check in the connect trace.
  void EndStep(const TracedStep& step, const std::optional<Error>& err);
  // Reports the step's timing only.
  void EndTiming(const TracedStep& step);

  // With `mu` held.
  bool StrictModeForLifecycleLocked() const;
  bool ProtectionRequiredLocked() const;
  bool LifeLiveLocked() const;
  // A new error clears the code and message kept for the one before.
  void SetErrorLocked(std::string_view error);
  void DropLifeLocked();
  void WipeReconnectParamsLocked();
};

}  // namespace vantora::vuru
