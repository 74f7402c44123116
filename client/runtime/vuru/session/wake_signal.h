// A one-slot wake signal: sends never block and coalesce (a send while one is queued is
// dropped); the next wait consumes the queued one.
#pragma once

#include <mutex>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/context/context.h"

namespace vantora::vuru {

class WakeSignal {
 public:
  void Send() {
    {
      std::lock_guard lock(cond_.mutex());
      queued_ = true;
    }
    cond_.NotifyAll();
  }

  // Consumes a queued signal; false when none was queued.
  bool TryConsume() {
    std::lock_guard lock(cond_.mutex());
    return std::exchange(queued_, false);
  }

  // Waits for a signal (consuming it) or the end of `ctx`; true when a signal came.
  bool Wait(const Context& ctx) {
    std::unique_lock lock(cond_.mutex());
    if (!cond_.Wait(lock, ctx, [&] { return queued_; })) return false;
    queued_ = false;
    return true;
  }

 private:
  ContextCondition cond_;
  bool queued_ = false;
};

}  // namespace vantora::vuru
