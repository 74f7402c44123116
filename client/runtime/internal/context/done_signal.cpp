/*
 * Fire() changes the flag under the condition's mutex before it notifies, so a waiter cannot miss
 * it between its check and its sleep.
 */
#include "client/runtime/internal/context/done_signal.h"

#include <mutex>

namespace vantora {

void DoneSignal::Fire() const {
  {
    std::lock_guard lock(state_->cond.mutex());
    state_->fired = true;
  }
  state_->cond.NotifyAll();
}

bool DoneSignal::Fired() const {
  std::lock_guard lock(state_->cond.mutex());
  return state_->fired;
}

void DoneSignal::Wait() const {
  std::unique_lock lock(state_->cond.mutex());
  state_->cond.Wait(lock, [&] { return state_->fired; });
}

Status DoneSignal::Wait(const Context& ctx) const {
  std::unique_lock lock(state_->cond.mutex());
  if (state_->cond.Wait(lock, ctx, [&] { return state_->fired; })) return OkStatus();
  // The dereference relies on a false wait meaning that the context has ended.
  return *ctx.Err();
}

}  // namespace vantora
