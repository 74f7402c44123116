// The health monitor of a live session: a health round every few seconds, two failed rounds
// tolerated while the engine runs, then (or at once when the engine exits or the machine
// resumes) the reconnect ladder; and the waits it uses.
#include <exception>
#include <utility>

#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/vuru/session/session_util.h"
#include "client/runtime/vuru/session/vuru_vpn.h"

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

// What one round of the monitor decided.
enum class VuruVPN::RoundOutcome { kNext, kSuspended, kEnd };

void VuruVPN::Monitor(Context life, std::shared_ptr<VuruVPNEngine> engine, std::string config) {
  int failures = 0;
  SteadyTime next_tick = clock_.Steady() + kMonitorInterval;
  for (;;) {
    if (!engine) {
      if (!WaitRecovery(life)) break;
    } else {
      bool resume_waiting = false;
      {
        std::lock_guard lock(mu_);
        resume_waiting = power_pending_ && !suspended_;
      }
      if (!resume_waiting && !WaitForRound(life, *engine, next_tick)) break;
    }
    if (!lease_.Acquire(life)) break;
    RoundOutcome outcome = RoundOutcome::kEnd;
    {
      LeaseHold hold(lease_);
      outcome = MonitorRound(life, engine, failures, config);
    }
    if (outcome == RoundOutcome::kEnd) break;
    // Nothing is probed while the machine sleeps; the resume restarts the engine.
    if (outcome == RoundOutcome::kSuspended && !WaitPowerAwake(life)) break;
  }
  Wipe(config);
}

VuruVPN::RoundOutcome VuruVPN::MonitorRound(const Context& life,
                                            std::shared_ptr<VuruVPNEngine>& engine, int& failures,
                                            const std::string& config) {
  if (life.Done()) return RoundOutcome::kEnd;
  bool pending = false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (suspended_) return RoundOutcome::kSuspended;
    pending = power_pending_;
    generation = power_generation_;
  }
  const std::optional<Error> failure = HealthRound(life, engine, pending);
  if (life.Done()) return RoundOutcome::kEnd;
  const bool running = engine && engine->Running();
  if (!failure) {
    // Refused when a power event came meanwhile: that event's own handling follows.
    MarkHealthy(generation);
    failures = 0;
    return RoundOutcome::kNext;
  }
  ++failures;
  if (!pending && running && failures <= kToleratedFailedRounds) {
    std::lock_guard lock(mu_);
    if (power_generation_ == generation && !power_pending_ && !suspended_) {
      status_.state = kStateUnhealthy;
      status_.healthy = false;
      SetErrorLocked("vuru_health_retry");
    }
    return RoundOutcome::kNext;
  }
  if (options_.reconnect_attempts <= 0 || !options_.protection) {
    {
      std::lock_guard lock(mu_);
      if (life_ && life_->state() == life.state() && cancel_) cancel_->Cancel();
    }
    IgnoreError(Cleanup(kStateFailed, "vuru_health_failed"));  // its outcome is in the status
    return RoundOutcome::kEnd;
  }
  engine = Reconnect(life, config);
  if (engine) {
    failures = 0;
    return RoundOutcome::kNext;
  }
  return life.Done() ? RoundOutcome::kEnd : RoundOutcome::kNext;
}

bool VuruVPN::WaitForRound(const Context& life, const VuruVPNEngine& engine,
                           SteadyTime& next_tick) {
  ScopedContext tick = WithDeadline(life, next_tick);
  auto end_tick = std::make_shared<CancelScope>(std::move(tick.cancel));
  std::optional<Context> exited = engine.Exited();
  std::optional<uint64_t> exit_hook;
  if (exited) exit_hook = exited->OnDone([end_tick] { end_tick->Cancel(); });
  wakes_.Wait(tick.ctx, /*power=*/true, /*retry=*/false);
  if (exit_hook) exited->RemoveOnDone(*exit_hook);
  // A ticker: the next round is due one period after the last due one, skipping missed ones.
  const SteadyTime now = clock_.Steady();
  while (next_tick <= now) next_tick += kMonitorInterval;
  return !life.Done();
}

std::optional<Error> VuruVPN::HealthRound(const Context& life,
                                          const std::shared_ptr<VuruVPNEngine>& engine,
                                          bool pending) {
  if (pending || !engine || !engine->Running()) return Error("vuru_engine_exited");
  ScopedContext probe = WithTimeout(life, kProbeTimeout);
  std::optional<Error> failure =
      GuardedCheck("checkEngineHealth", [&] { return CheckEngineHealth(probe.ctx, engine); });
  if (!failure && options_.protection) {
    const TracedStep step = BeginStep("guard_verify");
    failure = GuardedCheck("guard_verify", [&] { return options_.protection->Verify(probe.ctx); });
    EndStep(step, failure);
  }
  if (failure) return failure;
  if (auto err = probe.ctx.Err()) return *err;
  if (!engine->Running()) return Error("vuru_engine_exited");
  return std::nullopt;
}

bool VuruVPN::WaitRecovery(const Context& ctx) {
  Duration delay = kRecoveryDelay;
  {
    std::lock_guard lock(mu_);
    if (status_.state == kStateDegraded) {
      const auto& delays = options_.background_retry_delays;
      if (delays.empty()) {
        delay = kRecoveryDelay;
      } else {
        const size_t index = static_cast<size_t>(std::max(degraded_attempts_, 0));
        delay = index < delays.size() ? delays[index] : delays.back();
      }
    }
  }
  ScopedContext timer = WithTimeout(ctx, delay);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (power_pending_ && !suspended_) return !ctx.Done();
    }
    switch (wakes_.Wait(timer.ctx, /*power=*/true, /*retry=*/true)) {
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

bool VuruVPN::WaitPowerAwake(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!suspended_) return !ctx.Done();
    }
    // A resume between the look and the wait leaves its wake queued, so it is not missed.
    if (wakes_.Wait(ctx, /*power=*/true, /*retry=*/false) == SessionWakes::Wake::kEnded) {
      return false;
    }
  }
}

bool VuruVPN::RetryWait(const Context& ctx, int attempt, Duration base) {
  static constexpr int kFactors[] = {1, 2, 5, 10};
  const int factor = kFactors[std::min(std::max(attempt, 0), 3)];
  return SleepFor(ctx, base * factor).has_value() && !ctx.Done();
}

}  // namespace vantora::vuru
