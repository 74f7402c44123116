// Test support for the connect preparation: a manual clock that lets a test wait until the code
// under test has armed a timer due at a given time, so time moves on only once it waits for
// exactly that timer (a count of pending timers cannot tell an attempt's deadline from a pause).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "client/runtime/internal/context/clock.h"

namespace vantora::vuru::testing {

class TimerWatchClock : public Clock {
 public:
  WallTime Now() const override { return inner_.Now(); }
  SteadyTime Steady() const override { return inner_.Steady(); }
  uint64_t StartTimer(SteadyTime when, std::function<void()> fn) override {
    const uint64_t id = inner_.StartTimer(when, std::move(fn));
    {
      std::lock_guard lock(mu_);
      armed_[id] = when;
    }
    cv_.notify_all();
    return id;
  }
  bool CancelTimer(uint64_t id) override {
    {
      std::lock_guard lock(mu_);
      armed_.erase(id);
    }
    return inner_.CancelTimer(id);
  }

  void Advance(Duration d) { inner_.Advance(d); }
  // Time since the clock was made.
  Duration Elapsed() const { return inner_.Steady() - start_; }

  // Blocks (real time, up to `limit`) until a timer due `at` after the clock's start is armed and
  // not cancelled.
  bool WaitForTimerAt(Duration at, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& [id, when] : armed_) {
        if (when == start_ + at) return true;
      }
      return false;
    });
  }

 private:
  ManualClock inner_;
  const SteadyTime start_ = inner_.Steady();
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, SteadyTime> armed_;
};

}  // namespace vantora::vuru::testing
