#include "client/runtime/host/task_group.h"

#include <vector>

namespace vantora::host {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  ReapLocked();
  auto task = std::make_unique<Task>();
  Task* raw = task.get();
  tasks_.push_back(std::move(task));
  raw->thread = std::thread([raw, fn = std::move(fn)] {
    fn();
    raw->done.store(true);
  });
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Join() {
  for (;;) {
    std::list<std::unique_ptr<Task>> taken;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      taken.swap(tasks_);
    }
    // Joined outside the lock: a finishing task may start another one.
    for (auto& task : taken) task->thread.join();
  }
}

}  // namespace vantora::host
