// VuruVPN: the one VPN session controller of the network host. It runs at most one session at a
// time, drives the engine and the crash protection through their contracts and everything else
// through hooks, and answers Status at any moment without waiting for running operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/runtime/engine/core/lease.h"
#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/session/connection_trace.h"
#include "client/runtime/vuru/session/engine.h"
#include "client/runtime/vuru/session/protection.h"
#include "client/runtime/vuru/session/status.h"
#include "client/runtime/vuru/session/wake_signal.h"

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
  std::function<Result<std::string>(const Context&, std::string_view params,
                                    uintptr_t pipe_handle)>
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

class VuruVPN {
 public:
  // Budgets and periods of a session.
  static constexpr Duration kStartBudget = std::chrono::seconds(50);
  static constexpr Duration kProbeTimeout = std::chrono::seconds(3);
  static constexpr Duration kFreshness = std::chrono::seconds(15);
  // A reconnect shorter than this keeps the connected period it interrupted.
  static constexpr Duration kConnectedSinceGrace = std::chrono::seconds(30);
  static constexpr Duration kHealthRetryWait = std::chrono::milliseconds(50);
  static constexpr Duration kEngineStopBudget = std::chrono::seconds(50);
  static constexpr Duration kProtectionReleaseBudget = std::chrono::seconds(10);
  static constexpr Duration kClockSkewBudget = std::chrono::seconds(5);
  static constexpr Duration kStrictModeGuardBudget = std::chrono::seconds(10);
  // The health monitor and the reconnect ladder.
  static constexpr Duration kMonitorInterval = std::chrono::seconds(5);
  static constexpr int kToleratedFailedRounds = 2;
  static constexpr Duration kRetryDelay = std::chrono::seconds(1);
  static constexpr Duration kRecoveryDelay = std::chrono::seconds(30);
  static constexpr Duration kRestartBudget = std::chrono::seconds(30);
  static constexpr Duration kReprobeWait = std::chrono::milliseconds(250);
  static constexpr Duration kRetryArmBudget = std::chrono::seconds(10);
  // A prepared request larger than this is refused (1 MiB plus 1 KiB).
  static constexpr size_t kMaxPreparedRequest = 1049600;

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
  using AbsenceCheck = std::function<vantora::Status(const Context&)>;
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
  // A traced step: its name, its start and the trace round it belongs to.
  struct TracedStep {
    std::string_view stage;
    SteadyTime start;
    uint64_t round = 0;
  };
  struct ConnectRun;

  vantora::Status ConnectWith(const Context& ctx, std::string_view request, bool resume);
  vantora::Status ConnectLeased(const Context& ctx, std::string_view request, ConnectRun& run);
  vantora::Status ConnectWithEngine(const Context& ctx, ConnectRun& run,
                                    const std::shared_ptr<VuruVPNEngine>& engine);
  vantora::Status FailStartedConnect(ConnectRun& run, const Error& err);
  void FinishConnectWithoutEngine(ConnectRun& run, const std::optional<Error>& err);
  std::string FailedConnectReason(const std::optional<Error>& err, std::string_view stage) const;

  // The health monitor of one session and its waits (monitor.cpp).
  void Monitor(Context life, std::shared_ptr<VuruVPNEngine> engine, std::string config);
  enum class RoundOutcome;
  RoundOutcome MonitorRound(const Context& life, std::shared_ptr<VuruVPNEngine>& engine,
                            int& failures, const std::string& config);
  bool WaitForRound(const Context& life, const VuruVPNEngine& engine, SteadyTime& next_tick);
  std::optional<Error> HealthRound(const Context& life,
                                   const std::shared_ptr<VuruVPNEngine>& engine, bool pending);
  bool WaitRecovery(const Context& ctx);
  bool WaitPowerAwake(const Context& ctx);
  bool RetryWait(const Context& ctx, int attempt, Duration base);
  // The reconnect ladder, or the background retry of a degraded session (reconnect.cpp).
  std::shared_ptr<VuruVPNEngine> Reconnect(const Context& life, const std::string& config);
  std::shared_ptr<VuruVPNEngine> Ladder(const Context& life, const std::string& config);
  std::shared_ptr<VuruVPNEngine> BackgroundRetry(const Context& life, const std::string& config);
  void ReleaseToDirect(const Context& life, bool background);
  struct Restarted {
    std::shared_ptr<VuruVPNEngine> engine;  // recorded even when the restart failed
    std::optional<Error> error;
  };
  Restarted RestartProtected(const Context& ctx, const std::string& config);
  Result<std::string> ReconnectConfig(const Context& ctx, const std::string& config);

  vantora::Status PrepareOfflineTeardown(const Context& ctx, const AbsenceCheck& absent,
                                         bool keep_strict_guard);
  // What SetStrictMode must do to the guard of a session that is down.
  enum class GuardChange { kNone, kArm, kRelease };
  GuardChange StrictGuardChangeLocked(bool enabled, bool protection_active) const;
  bool EngineActiveLocked() const;

  vantora::Status CleanupFailedConnect(std::string_view state, std::string_view reason);
  vantora::Status Cleanup(std::string_view state, std::string_view reason);
  vantora::Status CleanupEngine(std::string_view state, std::string_view reason, bool retain_life);
  vantora::Status ReleaseProtectionUnleased(const Context& ctx);
  vantora::Status CheckEngineHealth(const Context& ctx,
                                    const std::shared_ptr<VuruVPNEngine>& engine);
  bool MarkHealthy(uint64_t generation);
  bool PowerUnchanged(uint64_t generation);

  TracedStep BeginStep(std::string_view stage) const;
  // Reports the step's timing, and records its check in the connect trace.
  void EndStep(const TracedStep& step, const std::optional<Error>& err);
  // Reports the step's timing only.
  void EndTiming(const TracedStep& step);

  bool StrictModeForLifecycleLocked() const;
  bool ProtectionRequiredLocked() const;
  bool LifeLiveLocked() const;
  void SetErrorLocked(std::string_view error);
  void DropLifeLocked();
  void WipeReconnectParamsLocked();

  const VuruVPNOptions options_;
  const VuruVPNEngineFactory factory_;
  Clock& clock_;
  engine::OneSlotLease lease_;
  SessionWakes wakes_;
  ConnectionTrace trace_;

  std::mutex mu_;
  // Guarded by mu_.
  bool strict_mode_ = false;
  bool session_strict_mode_ = false;
  std::shared_ptr<VuruVPNEngine> engine_;
  std::optional<Context> life_;
  std::shared_ptr<CancelScope> cancel_;
  VuruVPNStatus status_;
  std::vector<ConnectionCheck> last_probe_checks_;
  bool closed_ = false;
  std::string reconnect_params_;
  std::optional<WallTime> reconnecting_since_;
  bool suspended_ = false;
  bool power_pending_ = false;
  uint64_t power_generation_ = 0;
  int degraded_attempts_ = 0;
  // The session's health monitor. Declared last: destroyed (joined) before everything it uses.
  std::jthread monitor_;
};

}  // namespace vantora::vuru
