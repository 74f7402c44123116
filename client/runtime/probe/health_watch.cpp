/*
 * Runs the check on a background thread and keeps its latest outcome in a Shared block, guarded by
 * a mutex, from which State() derives its answer at the time of the call. Cancelling the watch
 * context ends both the wait between probes and the loop, after which `done` fires and releases
 * Join().
 */
#include "client/runtime/probe/health_watch.h"

#include <mutex>
#include <utility>

namespace vantora::probe {

struct HealthWatch::Shared {
  Shared(Clock& c, Duration t) : clock(c), watch(WithCancel(Context::Background(c))), ttl(t) {}

  Clock& clock;
  ScopedContext watch;
  DoneSignal done;
  Duration ttl;
  mutable std::mutex mu;
  SteadyTime last_success;
  bool healthy = true;
  DoneSignal probed;  // replaced by a fresh one after every probe
};

HealthWatch::HealthWatch(Duration interval, Duration ttl, Check check, Clock& clock)
    : shared_(std::make_shared<Shared>(clock, ttl)) {
  shared_->last_success = clock.Steady();
  task_ = std::thread([s = shared_, interval, check = std::move(check)] {
    const Context& watch = s->watch.ctx;
    // Ticks fall on a fixed grid; one tick that passes during a probe is kept, the rest are
    // dropped.
    SteadyTime next = s->clock.Steady() + interval;
    for (;;) {
      SteadyTime now = s->clock.Steady();
      if (now < next) {
        ScopedContext tick = WithDeadline(watch, next);
        tick.ctx.Wait();
      }
      if (watch.Done()) break;
      // Moves `next` past now, so `interval` must be positive. With 15 s, a probe lasting from 15
      // to 50 leaves 30 pending: it runs at once and `next` becomes 60.
      now = s->clock.Steady();
      while (next <= now) next += interval;
      ScopedContext probe = WithTimeout(watch, kHealthProbeTimeout);
      Status result = check(probe.ctx);
      bool ok = result.has_value() && !probe.ctx.Done();
      probe.cancel.Cancel();
      DoneSignal probed;
      {
        // Stored before `probed` fires, so a woken waiter already reads this outcome.
        std::lock_guard lock(s->mu);
        s->healthy = ok && !watch.Done();
        if (s->healthy) s->last_success = s->clock.Steady();
        probed = std::exchange(s->probed, DoneSignal());
      }
      probed.Fire();
    }
    s->done.Fire();
  });
}

HealthWatch::~HealthWatch() {
  Close();
  if (task_.joinable()) task_.join();
}

Status HealthWatch::Join(const Context& ctx) const { return shared_->done.Wait(ctx); }

void HealthWatch::Close() {
  // Cancelling before taking the lock matters: a probe that stores its result later sees the watch
  // done and cannot set `healthy` back to true.
  shared_->watch.cancel.Cancel();
  std::lock_guard lock(shared_->mu);
  shared_->healthy = false;
}

bool HealthWatch::Ended() const { return shared_->done.Fired(); }

DoneSignal HealthWatch::NextProbe() const {
  std::lock_guard lock(shared_->mu);
  return shared_->probed;
}

std::string HealthWatch::State() const {
  std::lock_guard lock(shared_->mu);
  // An age equal to the ttl is already stale: with 30 s, 29 is fresh and 30 is not.
  bool fresh = shared_->clock.Steady() - shared_->last_success < shared_->ttl;
  return std::string(shared_->healthy && fresh ? kProxyReady : kDegraded);
}

}  // namespace vantora::probe
