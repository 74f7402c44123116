// The serving task of a lab fixture: it runs on a thread of its own under a context that Close
// cancels, which ends every blocking call of the task, and Close waits for it. A fixture keeps
// its task as its last member, so the task has ended before anything it uses goes away.
#pragma once

#include <functional>
#include <thread>

#include "client/runtime/internal/context/context.h"

namespace vantora::managedtun::lab {

class FixtureTask {
 public:
  FixtureTask() = default;
  FixtureTask(const FixtureTask&) = delete;
  FixtureTask& operator=(const FixtureTask&) = delete;
  ~FixtureTask() { Close(); }

  void Start(std::function<void(const Context& life)> serve) {
    thread_ = std::thread([this, serve = std::move(serve)] { serve(life_.ctx); });
  }
  void Close() {
    life_.cancel.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  ScopedContext life_ = WithCancel(Context::Background());
  std::thread thread_;
};

}  // namespace vantora::managedtun::lab
