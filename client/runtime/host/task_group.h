// Threads that must all be joined before their owner goes away: finished ones are joined as new
// ones start, the rest by Join().
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vantora::host {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Join(); }

  void Spawn(std::function<void()> fn);
  // Waits for every task started so far.
  void Join();

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void ReapLocked();

  std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace vantora::host
