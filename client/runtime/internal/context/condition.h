// A mutex and condition variable whose waits also end when a context ends: the one place that
// ties a condition wait to a Context's end (the wake-up hook, its ordering and its lifetime).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "client/runtime/internal/context/context.h"

namespace vantora {

class ContextCondition {
 public:
  ContextCondition() : core_(std::make_shared<Core>()) {}

  // The mutex that guards the owner's state; hold it while changing that state.
  std::mutex& mutex() const { return core_->mu; }
  void NotifyAll() const { core_->cv.notify_all(); }

  // With `lock` held on mutex(): waits until pred() holds. Returns with the lock held.
  template <class Pred>
  void Wait(std::unique_lock<std::mutex>& lock, Pred pred) const {
    core_->cv.wait(lock, pred);
  }

  // With `lock` held on mutex(): waits until pred() holds or `ctx` ends, and returns pred().
  // Returns with the lock held; the lock may have been released meanwhile, as in any wait.
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, const Context& ctx, Pred pred) const {
    if (pred()) return true;
    if (ctx.Done()) return false;
    // The hook may run at once on this thread (when the context has just ended), so it is
    // registered without the lock. It holds only the shared core: once this wait has returned
    // it can still run, but never touches an owner that is gone.
    lock.unlock();
    const uint64_t hook = ctx.OnDone([core = core_] {
      // Taking the lock orders the wake-up after the waiter's check of Done().
      std::lock_guard hold(core->mu);
      core->cv.notify_all();
    });
    lock.lock();
    core_->cv.wait(lock, [&] { return pred() || ctx.Done(); });
    const bool met = pred();
    ctx.RemoveOnDone(hook);
    return met;
  }

 private:
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace vantora
