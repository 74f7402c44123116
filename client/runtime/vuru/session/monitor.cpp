// The health monitor of a live session: a health round every few seconds, two failed rounds
// tolerated while the engine runs, then (or at once when the engine exits or the machine
// resumes) the reconnect ladder; the waits it uses, and the power events and retry requests
// that wake it.
#include "client/runtime/vuru/session/monitor.h"

#include <exception>
#include <utility>

#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/vuru/session/session_util.h"

namespace vantora::vuru {
namespace {

using detail::LeaseHold;
using detail::Wipe;

// Runs one check of a health round. A fault thrown out of it is reported under the step's name
// and becomes "<step> panic: <what was thrown>", a failed round like any other.
template <class F>
std::optional<Error> GuardedCheck(std::string_view step, const F& check) {
  try {
    vantora::Status result = check();
    if (!result) return result.error();
    return std::nullopt;
  } catch (...) {
    guard_internal::ReportCurrentException(step);
    std::string what = "unknown fault";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    return Error(std::string(step) + " panic: " + what);
  }
}

}  // namespace

SessionMonitor::SessionMonitor(SessionCore& core) : core_(core), mu_(core.mu), state_(core.state) {}

SessionMonitor::~SessionMonitor() { Join(); }

void SessionMonitor::Start(const Context& life, std::shared_ptr<VuruVPNEngine> engine,
                           std::string config) {
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    // The previous session's monitor has ended or is ending: its session context is gone.
    previous = std::move(thread_);
    thread_ = std::jthread(
        [this, life, engine = std::move(engine), config = std::move(config)]() mutable {
          Run(life, std::move(engine), std::move(config));
        });
  }
  if (previous.joinable()) previous.join();
}

void SessionMonitor::Join() {
  std::jthread monitor;
  {
    std::lock_guard lock(mu_);
    monitor = std::move(thread_);
  }
  if (monitor.joinable()) monitor.join();
}

vantora::Status SessionMonitor::TriggerRetry() {
  std::lock_guard lock(mu_);
  if (state_.closed || !core_.LifeLiveLocked()) return Error("vuru_not_reconnecting");
  core_.wakes.SendRetry();
  return OkStatus();
}

void SessionMonitor::PowerEvent(bool suspend) {
  std::lock_guard lock(mu_);
  if (state_.closed) return;
  const bool accepted = suspend ? !state_.suspended : (state_.suspended || !state_.power_pending);
  if (!accepted) return;
  state_.suspended = suspend;
  ++state_.power_generation;
  if (core_.LifeLiveLocked()) {
    state_.power_pending = true;
    state_.status.state = kStateReconnecting;
    state_.status.healthy = false;
    state_.status.checked_at.reset();
    core_.SetErrorLocked("vuru_power_recovery");
  }
  core_.wakes.SendPower();
}

void SessionMonitor::Run(Context life, std::shared_ptr<VuruVPNEngine> engine, std::string config) {
  int failures = 0;
  SteadyTime next_tick = core_.clock.Steady() + kMonitorInterval;
  for (;;) {
    if (!engine) {
      if (!WaitRecovery(life)) break;
    } else {
      bool resume_waiting = false;
      {
        std::lock_guard lock(mu_);
        resume_waiting = state_.power_pending && !state_.suspended;
      }
      if (!resume_waiting && !WaitForRound(life, *engine, next_tick)) break;
    }
    if (!core_.lease.Acquire(life)) break;
    RoundOutcome outcome = RoundOutcome::kEnd;
    {
      LeaseHold hold(core_.lease);
      outcome = Round(life, engine, failures, config);
    }
    if (outcome == RoundOutcome::kEnd) break;
    // Nothing is probed while the machine sleeps; the resume restarts the engine.
    if (outcome == RoundOutcome::kSuspended && !WaitPowerAwake(life)) break;
  }
  Wipe(config);
}

SessionMonitor::RoundOutcome SessionMonitor::Round(const Context& life,
                                                   std::shared_ptr<VuruVPNEngine>& engine,
                                                   int& failures, const std::string& config) {
  if (life.Done()) return RoundOutcome::kEnd;
  bool pending = false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (state_.suspended) return RoundOutcome::kSuspended;
    pending = state_.power_pending;
    generation = state_.power_generation;
  }
  const std::optional<Error> failure = HealthRound(life, engine, pending);
  if (life.Done()) return RoundOutcome::kEnd;
  const bool running = engine && engine->Running();
  if (!failure) {
    // Refused when a power event came meanwhile: that event's own handling follows.
    core_.MarkHealthy(generation);
    failures = 0;
    return RoundOutcome::kNext;
  }
  ++failures;
  if (!pending && running && failures <= kToleratedFailedRounds) {
    std::lock_guard lock(mu_);
    if (state_.power_generation == generation && !state_.power_pending && !state_.suspended) {
      state_.status.state = kStateUnhealthy;
      state_.status.healthy = false;
      core_.SetErrorLocked("vuru_health_retry");
    }
    return RoundOutcome::kNext;
  }
  if (core_.options.reconnect_attempts <= 0 || !core_.options.protection) {
    {
      std::lock_guard lock(mu_);
      if (state_.life && state_.life->state() == life.state() && state_.cancel)
        state_.cancel->Cancel();
    }
    IgnoreError(core_.Cleanup(kStateFailed, "vuru_health_failed"));  // its outcome is in the status
    return RoundOutcome::kEnd;
  }
  engine = Reconnect(life, config);
  if (engine) {
    failures = 0;
    return RoundOutcome::kNext;
  }
  return life.Done() ? RoundOutcome::kEnd : RoundOutcome::kNext;
}

bool SessionMonitor::WaitForRound(const Context& life, const VuruVPNEngine& engine,
                                  SteadyTime& next_tick) {
  ScopedContext tick = WithDeadline(life, next_tick);
  auto end_tick = std::make_shared<CancelScope>(std::move(tick.cancel));
  std::optional<Context> exited = engine.Exited();
  std::optional<uint64_t> exit_hook;
  if (exited) exit_hook = exited->OnDone([end_tick] { end_tick->Cancel(); });
  core_.wakes.Wait(tick.ctx, /*power=*/true, /*retry=*/false);
  if (exit_hook) exited->RemoveOnDone(*exit_hook);
  // A ticker: the next round is due one period after the last due one, skipping missed ones.
  const SteadyTime now = core_.clock.Steady();
  while (next_tick <= now) next_tick += kMonitorInterval;
  return !life.Done();
}

std::optional<Error> SessionMonitor::HealthRound(const Context& life,
                                                 const std::shared_ptr<VuruVPNEngine>& engine,
                                                 bool pending) {
  if (pending || !engine || !engine->Running()) return Error("vuru_engine_exited");
  ScopedContext probe = WithTimeout(life, SessionCore::kProbeTimeout);
  std::optional<Error> failure =
      GuardedCheck("checkEngineHealth", [&] { return core_.CheckEngineHealth(probe.ctx, engine); });
  if (!failure && core_.options.protection) {
    const SessionCore::TracedStep step = core_.BeginStep("guard_verify");
    failure =
        GuardedCheck("guard_verify", [&] { return core_.options.protection->Verify(probe.ctx); });
    core_.EndStep(step, failure);
  }
  if (failure) return failure;
  if (auto err = probe.ctx.Err()) return *err;
  if (!engine->Running()) return Error("vuru_engine_exited");
  return std::nullopt;
}

bool SessionMonitor::WaitRecovery(const Context& ctx) {
  Duration delay = kRecoveryDelay;
  {
    std::lock_guard lock(mu_);
    if (state_.status.state == kStateDegraded) {
      const auto& delays = core_.options.background_retry_delays;
      if (delays.empty()) {
        delay = kRecoveryDelay;
      } else {
        const size_t index = static_cast<size_t>(std::max(state_.degraded_attempts, 0));
        delay = index < delays.size() ? delays[index] : delays.back();
      }
    }
  }
  ScopedContext timer = WithTimeout(ctx, delay);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (state_.power_pending && !state_.suspended) return !ctx.Done();
    }
    switch (core_.wakes.Wait(timer.ctx, /*power=*/true, /*retry=*/true)) {
      case SessionWakes::Wake::kPower:
        continue;
      case SessionWakes::Wake::kRetry:
        return !ctx.Done();
      case SessionWakes::Wake::kEnded:
        if (ctx.Done()) return false;
        return WaitPowerAwake(ctx);
    }
  }
}

bool SessionMonitor::WaitPowerAwake(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!state_.suspended) return !ctx.Done();
    }
    // A resume between the look and the wait leaves its wake queued, so it is not missed.
    if (core_.wakes.Wait(ctx, /*power=*/true, /*retry=*/false) == SessionWakes::Wake::kEnded) {
      return false;
    }
  }
}

bool SessionMonitor::RetryWait(const Context& ctx, int attempt, Duration base) {
  static constexpr int kFactors[] = {1, 2, 5, 10};
  const int factor = kFactors[std::min(std::max(attempt, 0), 3)];
  return SleepFor(ctx, base * factor).has_value() && !ctx.Done();
}

}  // namespace vantora::vuru
