/*
 * Watches a running tunnel and takes it down in a fixed order. A supervisor thread waits on
 * `events` with a periodic tick; a stop, a failed probe, fired `routesDone` or an exited engine
 * ends its loop. It then fires `stopping_`, cancels the probes, takes the probe gate, runs
 * cleanup, stores the error and fires `done_`. Close requests the stop, waits for `done_` and
 * calls cleanup again, which returns at once if the first pass succeeded and otherwise retries.
 * Callers' probes and the health monitor share the gate, so one check runs at a time.
 */
#include "client/runtime/networkhost/managed/tunnel_session.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/internal/journal/errors.h"

namespace vantora::networkhost::managed {
namespace {

constexpr std::string_view kProbeArea = "callTunnelProbe";

// A child of `ctx` that also ends when `other` ends, for as long as it lives.
class LinkedContext {
 public:
  LinkedContext(const Context& ctx, const Context& other, std::optional<Duration> timeout)
      : scope_(timeout ? WithTimeout(ctx, *timeout) : WithCancel(ctx)),
        other_(other),
        cancel_(std::make_shared<CancelScope>(std::move(scope_.cancel))) {
    // The hook may still run after it was removed (hooks run outside the context's lock), so it
    // holds the cancel right itself.
    hook_ = other_.OnDone([cancel = cancel_] { cancel->Cancel(); });
  }
  ~LinkedContext() {
    // Unhooked so that a long-lived `other`, such as the session's probe lifetime, does not gather
    // one hook per probe.
    other_.RemoveOnDone(hook_);
    cancel_->Cancel();
  }
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;
  const Context& ctx() const { return scope_.ctx; }

 private:
  // Members are initialised in this order, and `cancel_` takes the cancel right out of `scope_`,
  // so `scope_` must stay first.
  ScopedContext scope_;
  Context other_;
  std::shared_ptr<CancelScope> cancel_;
  uint64_t hook_ = 0;
};

// Runs one step on a fresh context of its own budget, which no caller can cancel.
Status Bounded(Clock& clock, Duration budget, const ContextStep& step) {
  ScopedContext bounded = WithTimeout(Context::Background(clock), budget);
  return step(bounded.ctx);
}

// Keeps both errors when both are set, so a teardown failure does not hide the cause that started
// the teardown.
Status JoinStatus(const std::optional<Error>& first, const std::optional<Error>& second) {
  if (first && second) return Error::Join(*first, *second);
  if (first) return *first;
  if (second) return *second;
  return OkStatus();
}

std::optional<Error> ErrorOf(const Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

}  // namespace

// Shared by the supervisor, the monitor and the callers' threads, in groups that each have their
// own lock. The code here takes none of these locks while it holds another.
struct TunnelSession::State {
  // Close's run-once guard.
  std::atomic<bool> stop_requested{false};

  // Guards err and clean; held for a whole teardown.
  std::mutex mu;
  std::optional<Error> err;
  bool clean = false;

  // Guards last_health and probe_failed.
  mutable std::mutex health_mu;
  std::optional<WallTime> last_health;
  // Not cleared once set: later probes that get as far as this flag return ErrTunnelProbeFailed
  // without running their check.
  bool probe_failed = false;

  // The one-slot probe gate.
  ContextCondition gate;
  // Guarded by the gate's own mutex. Set by the probe that is running, and by the supervisor
  // during its teardown.
  bool gate_busy = false;

  // Absent for a session that finished at its start.
  std::optional<Context> probe_lifetime;
  std::optional<CancelScope> probe_lifetime_cancel;

  // What the supervisor waits for besides its tick: a stop, the probes' one-slot mailbox and
  // the monitor's failure.
  ContextCondition events;
  bool stop_event = false;
  std::optional<Error> probe_failure;
  std::optional<Error> monitor_failure;

  // Stays empty for a session that finished at its start, hence the joinable test in the
  // destructor.
  std::thread supervisor;
};

TunnelSession::TunnelSession(TunnelResources resources, Clock& clock)
    : resources_(std::move(resources)), clock_(clock), state_(std::make_shared<State>()) {}

TunnelSession::~TunnelSession() {
  if (state_->supervisor.joinable()) {
    // Dropped while still running: the supervisor ends the tunnel before the session goes.
    state_->stop_requested = true;
    stop_.Fire();
    {
      std::lock_guard lock(state_->events.mutex());
      state_->stop_event = true;
    }
    state_->events.NotifyAll();
    // The thread works on a raw pointer to this session, so it must end before the members go.
    // Close does not join, so a closed session still needs this too; destroying a joinable
    // std::thread terminates the process.
    state_->supervisor.join();
  }
}

std::shared_ptr<TunnelSession> superviseTunnel(TunnelResources resources, Clock& clock) {
  std::shared_ptr<TunnelSession> session(new TunnelSession(std::move(resources), clock));
  TunnelSession::State& state = *session->state_;
  // A default WallTime means no health was confirmed; ProxyHealthy then stays false until a probe
  // passes.
  if (session->resources_.healthConfirmed != WallTime{}) {
    state.last_health = session->resources_.healthConfirmed;
  }
  ScopedContext lifetime = WithCancel(Context::Background(clock));
  state.probe_lifetime = lifetime.ctx;
  state.probe_lifetime_cancel = std::move(lifetime.cancel);
  TunnelSession* self = session.get();
  // Started last, because the thread relies on the probe lifetime set above. It gets a raw
  // pointer: a shared_ptr would keep the session alive while the supervisor runs, and dropping the
  // session would no longer end the tunnel.
  state.supervisor = std::thread([self] { self->Supervise(); });
  return session;
}

// Gives a session without a supervisor whose signals have all fired, so Close has no teardown to
// wait for and runs cleanup itself on what start-up left behind. Err gives `cause`, and still does
// after that cleanup succeeds.
std::shared_ptr<TunnelSession> failedStartupTunnel(Error cause, TunnelResources resources) {
  std::shared_ptr<TunnelSession> session(
      new TunnelSession(std::move(resources), Clock::System()));
  session->state_->stop_requested = true;
  session->state_->err = std::move(cause);
  session->stop_.Fire();
  session->stopping_.Fire();
  session->done_.Fire();
  return session;
}

void TunnelSession::Supervise() {
  State& s = *state_;
  ScopedContext health = WithCancel(Context::Background(clock_));
  std::thread monitor;
  if (resources_.health) {
    const Duration every =
        resources_.healthEvery > Duration::zero() ? resources_.healthEvery : kDefaultHealthEvery;
    monitor = std::thread([this, &s, ctx = health.ctx, every] {
      for (;;) {
        // Sleeping comes first, so the first check runs one period after the start.
        if (!SleepFor(ctx, every)) return;
        Status result;
        {
          ScopedContext bounded = WithTimeout(ctx, kProbeBudget);
          result = probe(bounded.ctx, /*owned=*/false, resources_.health);
          if (result && bounded.ctx.Done()) result = *bounded.ctx.Err();
        }
        // A probe cut short by the stop is not a health failure and must not be posted as one.
        if (ctx.Done()) return;
        if (!result) {
          {
            std::lock_guard lock(s.events.mutex());
            // Needed beside probe_failure: when the monitor's own budget runs out, `probe` returns
            // the context's error without posting it, and only this slot brings it to the
            // supervisor.
            s.monitor_failure = result.error();
          }
          s.events.NotifyAll();
          return;
        }
      }
    });
  }

  std::optional<Error> cause;
  for (;;) {
    bool event = false;
    {
      ScopedContext tick = WithTimeout(Context::Background(clock_), kEngineWatchTick);
      std::unique_lock lock(s.events.mutex());
      event = s.events.Wait(lock, tick.ctx, [&] {
        return s.stop_event || s.probe_failure.has_value() || s.monitor_failure.has_value();
      });
      // The stop is looked at first, so a requested stop that coincides with a failure leaves
      // `cause` empty.
      if (s.stop_event) break;
      if (s.probe_failure) {
        cause = s.probe_failure;
        break;
      }
      if (s.monitor_failure) {
        cause = s.monitor_failure;
        break;
      }
    }
    // Nothing here notifies `events` for this signal, so it is noticed at the next wake-up, at the
    // latest when the tick ends.
    if (resources_.routesDone && resources_.routesDone->Fired()) {
      if (resources_.routesErr) cause = resources_.routesErr();
      break;
    }
    // A missing engineRunning counts as an exited engine.
    if (!event && (!resources_.engineRunning || !resources_.engineRunning())) {
      cause = ErrTunnelEngineExited;
      break;
    }
  }

  // Fired before anything is taken down, so that health reads turn false first. The cancels then
  // cut short a running probe, and the monitor is joined because it uses this session's state.
  stopping_.Fire();
  if (s.probe_lifetime_cancel) s.probe_lifetime_cancel->Cancel();
  health.cancel.Cancel();
  if (monitor.joinable()) monitor.join();
  {
    // Waits for the running probe and keeps the gate through the teardown, so no check runs while
    // the engine is being stopped. The wait has no time limit and relies on the check returning
    // once its context is cancelled.
    std::unique_lock lock(s.gate.mutex());
    s.gate.Wait(lock, [&] { return !s.gate_busy; });
    s.gate_busy = true;
  }
  Status teardown = cleanup();
  {
    std::lock_guard lock(s.mu);
    // Stored before `done_` fires; Err looks at `done_` first, so it cannot see a missing result
    // as a clean end.
    s.err = ErrorOf(JoinStatus(cause, ErrorOf(teardown)));
  }
  {
    std::lock_guard lock(s.gate.mutex());
    s.gate_busy = false;
  }
  s.gate.NotifyAll();
  done_.Fire();
}

// Stops at the first failing step, except for closeRoutes, and leaves `clean` false. The next call
// starts again from the top, so each step must bear being repeated.
Status TunnelSession::cleanup() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.clean) return OkStatus();
  const TunnelResources& r = resources_;
  // Refuses a set of steps that lacks what another step depends on, before any of them runs. With
  // stopResolver but no restoreDNS, for example, nothing is taken down, the engine included.
  if ((r.restoreDNS && !r.acquireCleanup) || (r.stopResolver && !r.restoreDNS) ||
      (r.stopTrafficFilter && !r.restoreDNS) ||
      (r.closeStartupFilter && !r.acquireCleanup && !r.acquireStartupCleanup)) {
    return journal::ErrRecoveryInvalid;
  }
  std::function<void()> release;
  const CleanupAcquire& acquire = r.acquireCleanup ? r.acquireCleanup : r.acquireStartupCleanup;
  if (acquire) {
    Result<std::function<void()>> taken = [&] {
      ScopedContext bounded = WithTimeout(Context::Background(clock_), kCleanupLeaseBudget);
      return acquire(bounded.ctx);
    }();
    if (!taken) return taken.error();
    // A lease that comes without a way to give it back is refused as well.
    if (!*taken) return journal::ErrRecoveryInvalid;
    release = std::move(*taken);
  }
  // Gives the lease back on every return below, failed steps included, while `mu` is still held.
  struct Release {
    std::function<void()>& fn;
    ~Release() {
      if (fn) fn();
    }
  } release_on_return{release};

  if (r.restoreDNS) {
    if (Status s = Bounded(clock_, kRestoreDNSBudget, r.restoreDNS); !s) return s;
  }
  if (r.stopResolver) {
    if (Status s = Bounded(clock_, kTeardownStepBudget, r.stopResolver); !s) return s;
  }
  std::optional<Error> route_error;
  {
    ScopedContext bounded = WithTimeout(Context::Background(clock_), kCloseRoutesBudget);
    // A route error is kept rather than returned: the engine is still stopped and the adapter
    // still checked. The filters and the intent then stay as they are, and the error is reported
    // with any later one.
    route_error = ErrorOf(r.closeRoutes(bounded.ctx).error);
  }
  if (Status engine = Bounded(clock_, kTeardownStepBudget, r.stopEngine); !engine) {
    return JoinStatus(route_error, engine.error());
  }
  std::optional<Error> adapter_error = ErrorOf(Bounded(clock_, kTeardownStepBudget, r.adapterGone));
  if (route_error || adapter_error) return JoinStatus(route_error, adapter_error);
  if (r.closeStartupFilter) {
    if (Status s = Bounded(clock_, kTeardownStepBudget, r.closeStartupFilter); !s) return s;
  }
  if (r.stopTrafficFilter) {
    if (Status s = Bounded(clock_, kTeardownStepBudget, r.stopTrafficFilter); !s) return s;
  }
  // Reached only when every earlier step succeeded, so a failed teardown leaves the intent in
  // place.
  if (Status s = r.clearIntent(); !s) return s;
  s.clean = true;
  return OkStatus();
}

Status TunnelSession::Close(const Context& ctx) {
  // Only the first caller signals; later ones, and a session that failed at its start, go straight
  // to the wait.
  if (!state_->stop_requested.exchange(true)) {
    stop_.Fire();
    {
      std::lock_guard lock(state_->events.mutex());
      state_->stop_event = true;
    }
    state_->events.NotifyAll();
  }
  // `ctx` limits this wait only. If it ends, the supervisor's teardown goes on and a later Close
  // can wait again; the steps run on budgets of their own.
  if (Status waited = done_.Wait(ctx); !waited) return waited;
  return cleanup();
}

std::optional<Error> TunnelSession::Err() const {
  // An empty result means either still running or ended without an error; `done_` tells the two
  // apart.
  if (!done_.Fired()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

bool TunnelSession::proxyHealthyAt(WallTime now) const {
  if (stop_.Fired() || stopping_.Fired()) return false;
  if (resources_.routesDone && resources_.routesDone->Fired()) return false;
  if (!resources_.health || !resources_.engineRunning || !resources_.engineRunning()) return false;
  std::lock_guard lock(state_->health_mu);
  if (!state_->last_health) return false;
  const Duration age = now - *state_->last_health;
  // The upper bound is exclusive, and a negative age, as after the clock was set back, counts as
  // unhealthy.
  return age >= Duration::zero() && age < kHealthFreshness;
}

bool TunnelSession::ProxyHealthy() const { return proxyHealthyAt(clock_.Now()); }

Status TunnelSession::ProbeProxy(const Context& ctx) {
  // Checked before queueing for the gate; `probe` checks again on both sides of the health check,
  // as the answer can change meanwhile.
  if (Status owned = CheckRecoveryOwnership(ctx); !owned) return owned;
  return probe(ctx, /*owned=*/true, resources_.health);
}

Status TunnelSession::CheckSystemHealth(const Context& ctx) {
  // Uses the same gate and the same health fields as the proxy probe, so a failed system check
  // also ends the tunnel.
  return probe(ctx, /*owned=*/true, resources_.systemHealth);
}

Status TunnelSession::CheckRecoveryOwnership(const Context& ctx) {
  if (Status live = ctx.Check(); !live) return live;
  if (!resources_.checkRecovery) return journal::ErrRecoveryInvalid;
  auto running = [&]() -> Status {
    if (!resources_.engineRunning || !resources_.engineRunning()) {
      return journal::ErrRecoveryBlocked;
    }
    if (stop_.Fired() || stopping_.Fired() || done_.Fired() ||
        (resources_.routesDone && resources_.routesDone->Fired())) {
      return journal::ErrRecoveryBlocked;
    }
    return OkStatus();
  };
  if (Status first = running(); !first) return first;
  if (Status checked = resources_.checkRecovery(ctx); !checked) return checked;
  // Asked again because the engine can exit or a stop can begin while checkRecovery runs.
  if (Status second = running(); !second) return second;
  return ctx.Check();
}

Status TunnelSession::probe(const Context& ctx, bool owned, const ContextStep& check) {
  State& s = *state_;
  if (!s.probe_lifetime || !check) return ErrTunnelProbeUnavailable;
  const Context& lifetime = *s.probe_lifetime;
  {
    std::unique_lock lock(s.gate.mutex());
    if (owned) {
      LinkedContext waiting(ctx, lifetime, std::nullopt);
      if (!s.gate.Wait(lock, waiting.ctx(), [&] { return !s.gate_busy; })) {
        // The lifetime is looked at first, so a stop is reported as such even if the caller's
        // context has ended too.
        if (lifetime.Done()) return ErrTunnelStopping;
        return ctx.Check().error();
      }
    } else if (s.gate_busy) {
      // The monitor's tick while another probe runs counts as passed.
      return OkStatus();
    }
    s.gate_busy = true;
  }
  // Declared only after the gate was taken, so the early returns above cannot free a gate that
  // another probe holds.
  struct ReleaseGate {
    State& s;
    ~ReleaseGate() {
      {
        std::lock_guard lock(s.gate.mutex());
        s.gate_busy = false;
      }
      s.gate.NotifyAll();
    }
  } release{s};

  if (Status live = ctx.Check(); !live) return live;
  if (stop_.Fired() || lifetime.Done()) return ErrTunnelStopping;
  {
    std::lock_guard lock(s.health_mu);
    if (s.probe_failed) return ErrTunnelProbeFailed;
  }
  if (owned) {
    if (Status ownership = CheckRecoveryOwnership(ctx); !ownership) return ownership;
  }
  Status result;
  {
    LinkedContext bounded(ctx, lifetime, kProbeBudget);
    result = GuardedCall(kProbeArea, kTunnelProbeFailed, check, bounded.ctx());
    // A check that reports success after its time ran out counts as failed, with the context's
    // error.
    if (result && bounded.ctx().Done()) result = *bounded.ctx().Err();
  }
  // These returns come before the health fields are touched, so a caller who gave up or a stop
  // that began is not recorded as a failed probe.
  if (Status live = ctx.Check(); !live) return live;
  if (lifetime.Done() || stop_.Fired()) return ErrTunnelStopping;
  if (owned && result) result = CheckRecoveryOwnership(ctx);
  if (Status live = ctx.Check(); !live) return live;
  bool post = false;
  {
    std::lock_guard lock(s.health_mu);
    if (!result) {
      s.last_health.reset();
      s.probe_failed = true;
      post = true;
    } else {
      s.last_health = clock_.Now();
    }
  }
  if (post) {
    {
      std::lock_guard lock(s.events.mutex());
      // Keeps the first failure until the supervisor reads it as the cause.
      if (!s.probe_failure) s.probe_failure = result.error();
    }
    s.events.NotifyAll();
  }
  return result;
}

}  // namespace vantora::networkhost::managed
