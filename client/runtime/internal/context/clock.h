// Injectable time source: wall time, monotonic time and one-shot timers. Production code uses
// Clock::System(); tests drive a ManualClock so long budgets run on virtual time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vantora {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual SteadyTime Steady() const = 0;

  // Runs `fn` once when the steady time reaches `when`, on a thread of the clock's choosing.
  // Returns an id for CancelTimer.
  virtual uint64_t StartTimer(SteadyTime when, std::function<void()> fn) = 0;
  // Returns true when the timer was still pending (and now never runs).
  virtual bool CancelTimer(uint64_t id) = 0;

  // False for a clock whose timers never run by themselves (SingleThreaded): a context on it
  // ends at its deadline when it is next asked, and waits on it wake at the deadline themselves.
  virtual bool RunsTimers() const { return true; }

  // The system's time; timers run on one thread of the process, started with the first timer.
  static Clock& System();
  // The system's time for a single-threaded program: timers are kept and never run, so no
  // thread is ever started. Every wait on a context of this clock (the context's own waits and
  // the port layer's polls) ends at the context's deadline by itself.
  static Clock& SingleThreaded();
};

// Virtual time for tests. Time moves only through Advance/Set; due timers run on the advancing
// thread, in order of their due time.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));

  WallTime Now() const override;
  SteadyTime Steady() const override;
  uint64_t StartTimer(SteadyTime when, std::function<void()> fn) override;
  bool CancelTimer(uint64_t id) override;

  void Advance(Duration d);
  // Blocks (in real time, up to `real_timeout`) until at least `n` timers are pending; lets a
  // test wait for the code under test to start its wait before moving time on.
  bool WaitForTimers(size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10));
  size_t PendingTimers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Duration offset_{0};
  WallTime wall_start_;
  SteadyTime steady_start_;
  uint64_t next_id_ = 1;
  // (due, id) -> fn
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> timers_;
};

}  // namespace vantora
