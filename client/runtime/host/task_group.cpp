#include "client/runtime/host/task_group.h"

#include <thread>
#include <utility>

namespace vantora::host {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

void TaskGroup::Spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  try {
    std::thread([state = state_, fn = std::move(fn)]() mutable {
      {
        // What the task holds is released before it counts as finished: Join returning means
        // nothing of the owner's is touched any more.
        std::function<void()> task = std::move(fn);
        task();
      }
      std::lock_guard lock(state->mu);
      if (--state->running == 0) state->idle.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(state_->mu);
    if (--state_->running == 0) state_->idle.notify_all();
    throw;
  }
}

void TaskGroup::Join() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace vantora::host
