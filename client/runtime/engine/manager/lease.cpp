/*
 * Hands out one slot under a mutex and a condition variable. An ended context wins over a free
 * slot in Acquire, which then returns its error without taking the slot.
 */
#include "client/runtime/engine/manager/lease.h"

namespace vantora::engine {

Status OneSlotLease::Acquire(const Context& ctx) {
  auto s = state_;
  uint64_t hook = ctx.OnDone([s] {
    { std::lock_guard lock(s->mu); }
    s->cv.notify_all();
  });
  Status result;
  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return !s->held || ctx.Done(); });
    if (auto err = ctx.Err()) {
      result = *err;
    } else {
      s->held = true;
    }
  }
  ctx.RemoveOnDone(hook);
  return result;
}

bool OneSlotLease::TryAcquire() {
  std::lock_guard lock(state_->mu);
  if (state_->held) return false;
  state_->held = true;
  return true;
}

void OneSlotLease::Release() {
  {
    std::lock_guard lock(state_->mu);
    state_->held = false;
  }
  state_->cv.notify_all();
}

}  // namespace vantora::engine
