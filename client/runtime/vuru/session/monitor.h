// The health monitor of a live session: a health round every few seconds, two failed rounds
// tolerated while the engine runs, then the reconnect ladder, the direct fallback after it and
// the background retries of a degraded session; and what reaches the monitor from outside, the
// power events and the retry requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/session/engine.h"
#include "client/runtime/vuru/session/session_core.h"

namespace vantora::vuru {

class SessionMonitor {
 public:
  static constexpr Duration kMonitorInterval = std::chrono::seconds(5);
  static constexpr int kToleratedFailedRounds = 2;
  static constexpr Duration kRetryDelay = std::chrono::seconds(1);
  static constexpr Duration kRecoveryDelay = std::chrono::seconds(30);
  static constexpr Duration kRestartBudget = std::chrono::seconds(30);
  static constexpr Duration kReprobeWait = std::chrono::milliseconds(250);
  static constexpr Duration kRetryArmBudget = std::chrono::seconds(10);

  explicit SessionMonitor(SessionCore& core);
  SessionMonitor(const SessionMonitor&) = delete;
  SessionMonitor& operator=(const SessionMonitor&) = delete;
  // Joins the monitor (Join).
  ~SessionMonitor();

  // Starts the monitor of the session `life` that a connect just brought up with `engine` and
  // `config`, then joins the previous session's monitor, which has ended or is ending with its
  // session's context. Called with the lease held and without `mu`.
  void Start(const Context& life, std::shared_ptr<VuruVPNEngine> engine, std::string config);
  // Joins the monitor, which ends soon after its session's context ends; the caller ends that
  // context first. Without `mu`.
  void Join();

  // Wakes a live session's retry; "vuru_not_reconnecting" when no session is live.
  vantora::Status TriggerRetry();
  // A suspend (true) or resume (false) of the machine.
  void PowerEvent(bool suspend);

 private:
  enum class RoundOutcome { kNext, kSuspended, kEnd };
  struct Restarted {
    std::shared_ptr<VuruVPNEngine> engine;  // recorded even when the restart failed
    std::optional<Error> error;
  };

  // monitor.cpp: the rounds and their waits.
  void Run(Context life, std::shared_ptr<VuruVPNEngine> engine, std::string config);
  RoundOutcome Round(const Context& life, std::shared_ptr<VuruVPNEngine>& engine, int& failures,
                     const std::string& config);
  bool WaitForRound(const Context& life, const VuruVPNEngine& engine, SteadyTime& next_tick);
  std::optional<Error> HealthRound(const Context& life,
                                   const std::shared_ptr<VuruVPNEngine>& engine, bool pending);
  bool WaitRecovery(const Context& ctx);
  bool WaitPowerAwake(const Context& ctx);
  bool RetryWait(const Context& ctx, int attempt, Duration base);
  // reconnect.cpp: the reconnect ladder, or the background retry of a degraded session.
  std::shared_ptr<VuruVPNEngine> Reconnect(const Context& life, const std::string& config);
  std::shared_ptr<VuruVPNEngine> Ladder(const Context& life, const std::string& config);
  std::shared_ptr<VuruVPNEngine> BackgroundRetry(const Context& life, const std::string& config);
  void ReleaseToDirect(const Context& life, bool background);
  Restarted RestartProtected(const Context& ctx, const std::string& config);
  Result<std::string> ReconnectConfig(const Context& ctx, const std::string& config);

  SessionCore& core_;
  std::mutex& mu_;       // core_.mu
  SessionState& state_;  // core_.state, guarded by mu_
  // The current session's monitor; guarded by mu_ (joined without it).
  std::jthread thread_;
};

}  // namespace vantora::vuru
