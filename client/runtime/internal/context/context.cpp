/*
 * Ends contexts by cancel, deadline or parent and tells whoever waits on them. Derive() builds a
 * child on the parent's clock and ties it to the parent with OnDone(). Every end passes through
 * Finish(), where the first one wins: it records the error and cause under the state's mutex, then
 * wakes waiters, drops the timer and runs the hooks, which end the children in turn. On a clock
 * without timers, Done(), Err(), Check(), Cause() and Wake() call ExpireIfDue() first, so asking
 * is what ends the context.
 */
#include "client/runtime/internal/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace vantora {

Error CanceledError() { return Error(kContextCanceled); }
Error DeadlineExceededError() { return Error(kContextDeadlineExceeded); }

struct ContextState {
  explicit ContextState(Clock& c) : clock(&c) {}
  ~ContextState() {
    // Id 0 stands for nothing to undo: no timer was kept, or OnDone() found the parent already
    // ended and ran the hook at once.
    if (timer_id != 0) clock->CancelTimer(timer_id);
    if (parent && parent_hook != 0) Context::RemoveHook(parent, parent_hook);
    context_internal::CloseWake(wake);
  }

  Clock* clock;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<SteadyTime> deadline;
  WakeHandle wake;
  uint64_t timer_id = 0;
  uint64_t next_hook = 1;
  std::map<uint64_t, std::function<void()>> hooks;
  // Keeps the ancestors' states alive as long as this one, even when no other handle to them is
  // left.
  std::shared_ptr<ContextState> parent;
  uint64_t parent_hook = 0;
};

namespace {

void Finish(ContextState& s, const Error& err, const std::optional<Error>& cause) {
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t timer_id = 0;
  {
    std::lock_guard lock(s.mu);
    if (s.done) return;
    s.done = true;
    s.err = err;
    s.cause = cause ? cause : std::optional<Error>(err);
    context_internal::SetWake(s.wake);
    // The hooks leave the state under the lock but run after it is released. A child's hook locks
    // this same mutex to read err and cause, and would deadlock if called from inside.
    hooks.swap(s.hooks);
    timer_id = std::exchange(s.timer_id, 0);
  }
  s.cv.notify_all();
  if (timer_id != 0) s.clock->CancelTimer(timer_id);
  for (auto& [id, fn] : hooks) fn();
}

// On a clock that runs no timers nothing else ends a context at its deadline: it ends when it
// is next asked about.
void ExpireIfDue(ContextState& s) {
  if (s.clock->RunsTimers()) return;
  std::optional<SteadyTime> deadline;
  {
    std::lock_guard lock(s.mu);
    if (s.done) return;
    deadline = s.deadline;
  }
  if (deadline && s.clock->Steady() >= *deadline) {
    Finish(s, DeadlineExceededError(), std::nullopt);
  }
}

}  // namespace

void Context::RemoveHook(const std::shared_ptr<ContextState>& s, uint64_t id) {
  std::lock_guard lock(s->mu);
  s->hooks.erase(id);
}

Context Context::Background() { return Background(Clock::System()); }

Context Context::Background(Clock& clock) { return Context(std::make_shared<ContextState>(clock)); }

bool Context::Done() const {
  ExpireIfDue(*state_);
  std::lock_guard lock(state_->mu);
  return state_->done;
}

bool Context::CanEnd() const {
  std::lock_guard lock(state_->mu);
  return state_->parent != nullptr || state_->done || state_->deadline.has_value();
}

std::optional<Error> Context::Err() const {
  ExpireIfDue(*state_);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Status Context::Check() const {
  ExpireIfDue(*state_);
  std::lock_guard lock(state_->mu);
  if (state_->err) return *state_->err;
  return OkStatus();
}

std::optional<Error> Context::Cause() const {
  ExpireIfDue(*state_);
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - state_->clock->Steady();
  return left < Duration::zero() ? Duration::zero() : Duration(left);
}

Clock& Context::clock() const { return *state_->clock; }

WakeHandle Context::Wake() const {
  ExpireIfDue(*state_);
  std::lock_guard lock(state_->mu);
  // Finish() can only signal a handle that exists, so one created after the end has to be set
  // here, or its waiter would block.
  if (!state_->wake.valid()) {
    state_->wake = context_internal::CreateWake();
    if (state_->done) context_internal::SetWake(state_->wake);
  }
  return state_->wake;
}

void Context::Wait() const {
  // No timer will notify here, so each round sleeps at most 24 hours or until the deadline, and
  // WaitFor() then ends the context through Done().
  if (!state_->clock->RunsTimers()) {
    while (!WaitFor(std::chrono::hours(24))) {
    }
    return;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(Duration d) const {
  if (!state_->clock->RunsTimers()) {
    // The deadline is in the system's steady time: wait for whichever comes first.
    const SteadyTime until = std::chrono::steady_clock::now() + d;
    {
      std::unique_lock lock(state_->mu);
      // With 30 ms left and a d of 10 s, the sleep ends after about 30 ms. The lock is released
      // before Done(), which takes the same mutex.
      const SteadyTime end =
          state_->deadline && *state_->deadline < until ? *state_->deadline : until;
      state_->cv.wait_until(lock, end, [&] { return state_->done; });
    }
    return Done();
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_hook++;
      state_->hooks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Called without the lock so that fn may use this context. The 0 returned is an id no hook has,
  // as next_hook starts at 1, and RemoveOnDone() ignores it.
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (id != 0) RemoveHook(state_, id);
}

CancelScope& CancelScope::operator=(CancelScope&& other) noexcept {
  if (this != &other) {
    Cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelScope::~CancelScope() { Cancel(); }

void CancelScope::Cancel() const {
  if (state_) Finish(*state_, CanceledError(), std::nullopt);
}

void CancelScope::Cancel(const Error& cause) const {
  if (state_) Finish(*state_, CanceledError(), cause);
}

namespace {

ScopedContext Derive(const Context& parent, std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<ContextState>(parent.clock());
  auto parent_deadline = parent.Deadline();
  // The nearer deadline wins: under a parent due in 5 s, a 60 s timeout yields 5 s.
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) {
    s->deadline = parent_deadline;  // the parent's own timer ends us first
  } else {
    s->deadline = deadline;
  }
  // The parent's hook holds the child weakly: a dropped child costs nothing.
  std::weak_ptr<ContextState> weak = s;
  s->parent = parent.state();
  // If the parent has ended, this runs at once and the child is returned already done. The parent
  // is held weakly too, since the hook is stored in its own state and a strong pointer would form
  // a cycle.
  s->parent_hook = parent.OnDone([weak, parent_state = std::weak_ptr<ContextState>(parent.state())] {
    auto child = weak.lock();
    auto p = parent_state.lock();
    if (!child || !p) return;
    std::optional<Error> err, cause;
    {
      std::lock_guard lock(p->mu);
      err = p->err;
      cause = p->cause;
    }
    Finish(*child, err ? *err : CanceledError(), cause);
  });
  if (deadline && s->deadline == deadline) {
    if (parent.clock().Steady() >= *deadline) {
      Finish(*s, DeadlineExceededError(), std::nullopt);
    } else {
      uint64_t id = parent.clock().StartTimer(*deadline, [weak] {
        if (auto child = weak.lock()) Finish(*child, DeadlineExceededError(), std::nullopt);
      });
      // Time may have reached the deadline between the look above and the timer's start: a
      // clock that runs only the timers it holds when its time moves (a test's virtual time
      // moved on by another thread) would then never run this one.
      if (parent.clock().Steady() >= *deadline) {
        Finish(*s, DeadlineExceededError(), std::nullopt);
      }
      // The timer may have fired or a cancel arrived before the id was stored. Finish() then found
      // no id to cancel, so the timer is dropped here.
      std::lock_guard lock(s->mu);
      if (s->done) {
        parent.clock().CancelTimer(id);
      } else {
        s->timer_id = id;
      }
    }
  }
  return ScopedContext{Context::FromState(s), CancelScope(s)};
}

}  // namespace

Context Context::FromState(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }

ScopedContext WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

ScopedContext WithTimeout(const Context& parent, Duration timeout) {
  return Derive(parent, parent.clock().Steady() + timeout);
}

ScopedContext WithDeadline(const Context& parent, SteadyTime deadline) {
  return Derive(parent, deadline);
}

Status SleepFor(const Context& ctx, Duration d) {
  if (auto err = ctx.Err()) return *err;
  auto timer = WithTimeout(ctx, d);
  timer.ctx.Wait();
  // The timer context ends with an error even after a full sleep, so the result comes from ctx: if
  // that still runs, the whole time has passed.
  if (auto err = ctx.Err()) return *err;
  return OkStatus();
}

}  // namespace vantora
