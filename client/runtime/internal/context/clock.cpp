/*
 * Provides real, thread-free and virtual time behind one interface. The system and manual clocks
 * keep pending timers in a map ordered by due time and then id, so the next one is at the front.
 * Both take a timer out of the map under the mutex and run its callback with the mutex released,
 * which lets callbacks use the clock again. The system clock does this on its own thread, the
 * manual clock on whichever thread advances it.
 */
#include "client/runtime/internal/context/clock.h"

#include <atomic>
#include <thread>
#include <vector>

namespace vantora {
namespace {

// One timer thread for the whole process, started with the first timer: a program that never
// sets one (a short-lived client) stays single-threaded.
class SystemClock : public Clock {
 public:
  SystemClock() = default;
  ~SystemClock() override {
    {
      // Set under the mutex so that the change cannot fall between the timer thread's check and
      // its wait, where the notification would be lost.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }

  uint64_t StartTimer(SteadyTime when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    // The new thread blocks on mu_ in Run until this call returns, so it finds the timer already
    // stored.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    uint64_t id = next_id_++;
    timers_.emplace(std::make_pair(when, id), std::move(fn));
    // The new timer may be due before the one the thread is sleeping for.
    cv_.notify_all();
    return id;
  }

  // Searches linearly because the map is ordered by due time, not id. False can also mean that the
  // callback is running right now, since Run removes a timer before calling it; cancelling does
  // not wait for it to finish.
  bool CancelTimer(uint64_t id) override {
    std::lock_guard lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->first.second == id) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        cv_.wait(lock, [&] { return stopping_ || !timers_.empty(); });
        continue;
      }
      auto first = timers_.begin();
      if (first->first.first > std::chrono::steady_clock::now()) {
        // Copied because the entry may be cancelled during the wait. Asleep for a timer due at 10
        // s, the thread wakes for a new one at 3 s but sleeps on for one at 20 s.
        SteadyTime due = first->first.first;
        cv_.wait_until(lock, due, [&] {
          return stopping_ || timers_.empty() || timers_.begin()->first.first < due;
        });
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      // Callbacks share this one thread, so a slow one delays the timers behind it.
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t next_id_ = 1;
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> timers_;
  std::thread thread_;  // started by the first timer, joined by the destructor
};

// The system's time without a timer thread: timers are remembered only so that they can be
// cancelled.
class SingleThreadedClock : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  // Stores neither argument; the caller just gets a fresh id.
  uint64_t StartTimer(SteadyTime /*when*/, std::function<void()> /*fn*/) override {
    return next_id_.fetch_add(1);
  }
  // True for any id, as no timer of this clock ever runs.
  bool CancelTimer(uint64_t /*id*/) override { return true; }
  bool RunsTimers() const override { return false; }

 private:
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace

Clock& Clock::SingleThreaded() {
  static SingleThreadedClock* clock = new SingleThreadedClock();
  return *clock;
}

Clock& Clock::System() {
  static SystemClock* clock = new SystemClock();  // never destroyed: timers may fire at exit
  return *clock;
}

ManualClock::ManualClock(WallTime wall_start)
    : wall_start_(wall_start), steady_start_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

// The cast fits the nanosecond offset to the system clock's own duration, which may be coarser and
// then drops the remainder.
WallTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(offset_);
}

SteadyTime ManualClock::Steady() const {
  std::lock_guard lock(mu_);
  return steady_start_ + offset_;
}

uint64_t ManualClock::StartTimer(SteadyTime when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  timers_.emplace(std::make_pair(when, id), std::move(fn));
  cv_.notify_all();
  return id;
}

bool ManualClock::CancelTimer(uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      cv_.notify_all();
      return true;
    }
  }
  return false;
}

// Runs the timers due up to the target, including ones that callbacks add on the way. With timers
// at 10 s and 40 s, advancing by 30 s from zero runs the first with the offset at 10 s, then
// leaves it at 30 s with the second pending. A timer already overdue does not move time back.
void ManualClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  SteadyTime target = steady_start_ + offset_ + d;
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto first = timers_.begin();
    // Time stands at the timer's due moment while it runs.
    if (first->first.first > steady_start_ + offset_) offset_ = first->first.first - steady_start_;
    std::function<void()> fn = std::move(first->second);
    timers_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
  offset_ = target - steady_start_;
  cv_.notify_all();
}

// False means that the real timeout passed with fewer than n timers pending.
bool ManualClock::WaitForTimers(size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, real_timeout, [&] { return timers_.size() >= n; });
}

size_t ManualClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace vantora
