/*
 * Guards one slot with a flag under the condition's mutex; Release clears it and wakes every
 * waiter, of which one takes the slot and the rest wait on.
 */
#include "client/runtime/engine/core/lease.h"

#include <mutex>

namespace vantora::engine {

Status OneSlotLease::Acquire(const Context& ctx) {
  State& s = *state_;
  std::unique_lock lock(s.cond.mutex());
  s.cond.Wait(lock, ctx, [&] { return !s.held; });
  // The wait also ends with the context, possibly while the slot is held, so this must precede
  // taking it.
  if (auto err = ctx.Err()) return *err;
  s.held = true;
  return OkStatus();
}

bool OneSlotLease::TryAcquire() {
  std::lock_guard lock(state_->cond.mutex());
  if (state_->held) return false;
  state_->held = true;
  return true;
}

void OneSlotLease::Release() {
  {
    std::lock_guard lock(state_->cond.mutex());
    state_->held = false;
  }
  state_->cond.NotifyAll();
}

}  // namespace vantora::engine
