// VuruVPN: the one VPN session controller of the network host. It runs at most one session at a
// time, drives the engine and the crash protection through their contracts and everything else
// through hooks, and answers Status at any moment without waiting for running operations.
//
// The controller is a facade over its parts, each in its own files: the shared state with its
// one lock and the primitives the parts share (session_core.h, which also writes down the lock
// order and who writes which field), connect (connect.h), the health monitor with its reconnect
// ladder, power events and retries (monitor.h), stop, shutdown, protection release, strict mode
// and the offline teardown (stop.h), and the reported status (status_report.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/session/connect.h"
#include "client/runtime/vuru/session/engine.h"
#include "client/runtime/vuru/session/monitor.h"
#include "client/runtime/vuru/session/protection.h"
#include "client/runtime/vuru/session/session_core.h"
#include "client/runtime/vuru/session/session_options.h"
#include "client/runtime/vuru/session/status.h"
#include "client/runtime/vuru/session/status_report.h"
#include "client/runtime/vuru/session/stop.h"

namespace vantora::vuru {

class VuruVPN {
 public:
  // Budgets the session's callers and tests plan around.
  static constexpr Duration kStartBudget = SessionConnector::kStartBudget;
  static constexpr Duration kHealthRetryWait = SessionConnector::kHealthRetryWait;
  static constexpr size_t kMaxPreparedRequest = SessionConnector::kMaxPreparedRequest;
  static constexpr Duration kProbeTimeout = SessionCore::kProbeTimeout;
  static constexpr Duration kFreshness = StatusReport::kFreshness;

  // `leftover` is an engine left by an earlier run, recorded so that a later stop retires it.
  VuruVPN(VuruVPNOptions options, VuruVPNEngineFactory factory,
          std::shared_ptr<VuruVPNEngine> leftover = nullptr, Clock& clock = Clock::System());
  ~VuruVPN();
  VuruVPN(const VuruVPN&) = delete;
  VuruVPN& operator=(const VuruVPN&) = delete;

  // Retires the engine left by an earlier run (given to the constructor), before the controller
  // serves anything: the status is recovery_required until the engine's leftovers are proven
  // gone, then idle; on failure the engine stays recorded for a later stop. The protection is
  // left alone: a guard from a crash is the protection's own to recover.
  vantora::Status RetireLeftover(const Context& ctx);

  // Brings one session up from a connect request: admission, preparation, engine creation,
  // protection, engine start and health rounds within kStartBudget. Every error is a
  // ConnectFailure (its text is the failure code).
  vantora::Status Connect(const Context& ctx, std::string_view request);
  // Connect for the session an update interrupted. A strict session finds the guard the host
  // before the update left in force (pending, active, its cleanup verified), where Connect
  // answers vuru_not_idle: it takes that guard over instead of arming a new one, so the machine
  // stays blocked from the old host's stop until the tunnel is up again, or after a failure.
  vantora::Status ResumeConnect(const Context& ctx, std::string_view request);

  // Ends the named session (an empty id only while connecting, preparing, reconnecting,
  // recovery_required or degraded) and releases the protection, strict or not.
  vantora::Status Stop(const Context& ctx, std::string_view session_id);
  // Ends everything for good when the host stops; a strict guard stays on the machine.
  vantora::Status Shutdown(const Context& ctx);
  // Lifts a protection that outlived its session.
  vantora::Status ReleaseProtection(const Context& ctx);
  // Persists the strict-mode choice and, for a session that is down, arms or releases the guard
  // at once; a running session keeps its mode until its next start.
  vantora::Status SetStrictMode(bool enabled);
  // Proves that no engine, adapter, route or filter of the session remains.
  using AbsenceCheck = SessionStopper::AbsenceCheck;
  // Close the controller for the offline cleanup of an uninstall (the guard released) or an
  // upgrade (the strict guard kept when asked).
  vantora::Status PrepareUninstall(const Context& ctx, const AbsenceCheck& absent);
  vantora::Status PrepareUpgrade(const Context& ctx, const AbsenceCheck& absent,
                                 bool keep_strict_guard);

  // The assembly's hooks for the other session methods: persist the autoconnect flag (nothing
  // to do without the hook), build a support report ("method_not_supported" without the hook),
  // close a competing application (nothing to do without the hook).
  vantora::Status SetAutoConnect(bool enabled);
  Result<std::string> CollectReport(const Context& ctx, std::string_view params,
                                    uintptr_t pipe_handle = 0);
  vantora::Status ResolveConflict(const Context& ctx, std::string_view app_name);

  // Wakes a live session's retry; "vuru_not_reconnecting" when no session is live.
  vantora::Status TriggerRetry();
  // A suspend (true) or resume (false) of the machine.
  void PowerEvent(bool suspend);

  // The reported status, derived from the stored record; memory only, never waits for an
  // operation.
  VuruVPNStatus Status();
  // No session, no engine, cleanup verified and no protection pending.
  bool Idle();
  // A copy of the last successful connect request (empty when none); the caller wipes it.
  std::string ReconnectParams();

 private:
  // Declared in the order they are built; the monitor is destroyed (joined) before the core.
  SessionCore core_;
  SessionMonitor monitor_;
  SessionConnector connector_;
  SessionStopper stopper_;
  StatusReport report_;
};

}  // namespace vantora::vuru
