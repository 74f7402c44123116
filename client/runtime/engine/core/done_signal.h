// A one-shot signal that fires once and stays fired, and a wait for it bounded by a context.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "client/runtime/internal/context/context.h"

namespace vantora::engine {

class DoneSignal {
 public:
  DoneSignal() : state_(std::make_shared<State>()) {}

  void Fire() const {
    {
      std::lock_guard lock(state_->mu);
      state_->fired = true;
    }
    state_->cv.notify_all();
  }

  bool Fired() const {
    std::lock_guard lock(state_->mu);
    return state_->fired;
  }

  void Wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->fired; });
  }

  // Success once fired; the context's error when it ends first.
  Status Wait(const Context& ctx) const {
    auto s = state_;
    uint64_t hook = ctx.OnDone([s] {
      { std::lock_guard lock(s->mu); }
      s->cv.notify_all();
    });
    Status result;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->fired || ctx.Done(); });
      if (!s->fired) result = *ctx.Err();
    }
    ctx.RemoveOnDone(hook);
    return result;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vantora::engine
