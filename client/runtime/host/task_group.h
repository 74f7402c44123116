// Threads that must all have finished before their owner goes away. Each task runs on a thread
// of its own that is let go as soon as the task ends, so a burst of tasks leaves no threads and
// no stacks behind once it is over; Join() waits for the tasks still running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace vantora::host {

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Join(); }

  void Spawn(std::function<void()> fn);
  // Waits for every task started so far (and for those they start meanwhile).
  void Join();
  // Tasks started and not yet finished.
  size_t Running() const;

 private:
  // Shared with the threads, so a thread that has just counted itself out may still touch it
  // after the owner is gone.
  struct State {
    mutable std::mutex mu;
    std::condition_variable idle;
    size_t running = 0;
  };
  const std::shared_ptr<State> state_;
};

}  // namespace vantora::host
