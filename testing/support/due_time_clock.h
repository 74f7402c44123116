// A manual clock that knows the due time of every pending timer and counts the timers started,
// so a test can tell that the code under test has begun a wait and move time on to exactly the
// moment that wait ends.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/internal/context/clock.h"

namespace vantora::testing {

class DueTimeClock : public ManualClock {
 public:
  uint64_t StartTimer(SteadyTime when, std::function<void()> fn) override {
    uint64_t key = 0;
    {
      std::lock_guard lock(mu_);
      key = ++started_;
      due_[key] = when;
    }
    const uint64_t id = ManualClock::StartTimer(when, [this, key, fn = std::move(fn)] {
      Forget(key);
      fn();
    });
    std::lock_guard lock(mu_);
    if (due_.contains(key)) keys_[id] = key;
    cv_.notify_all();
    return id;
  }
  bool CancelTimer(uint64_t id) override {
    const bool cancelled = ManualClock::CancelTimer(id);
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(id); it != keys_.end()) {
      due_.erase(it->second);
      keys_.erase(it);
    }
    cv_.notify_all();
    return cancelled;
  }

  // How many timers were started so far.
  uint64_t Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Waits (in real time, at most `limit`) until more than `seen` timers were started.
  bool WaitForStartedAbove(uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return started_ > seen; });
  }
  // Waits (in real time, bounded) until a timer due exactly at `when` is pending and `pending`
  // timers are pending in all. The bound only ends a wait for a state that never comes, so it is
  // wide enough that a heavily loaded machine never runs it out.
  bool WaitForTimerAt(SteadyTime when, size_t pending,
                      std::chrono::milliseconds real_timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, real_timeout, [&] {
      return due_.size() == pending &&
             std::ranges::any_of(due_, [&](const auto& entry) { return entry.second == when; });
    });
  }
  // Waits for that state, then moves time on to `when`.
  bool AdvanceTo(SteadyTime when, size_t pending) {
    if (!WaitForTimerAt(when, pending)) return false;
    Advance(when - Steady());
    return true;
  }
  // Waits (in real time, at most `limit`) until some pending timer is due exactly at `when`,
  // however many others are pending.
  bool WaitForTimerDue(SteadyTime when, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::ranges::any_of(due_, [&](const auto& entry) { return entry.second == when; });
    });
  }
  // Runs `work` on a thread of its own and moves time on by `poll` each time a timer due exactly
  // one poll on has been started (a polling wait that began its next sleep), until `work`
  // returns; other timers are left to their due times. Time moves only after `work` has started
  // a timer since the last move: while it is busy between two of its sleeps (however long a
  // loaded machine makes that), no other timer's due time is reached under it.
  template <typename T>
  T RunPolling(Duration poll, std::function<T()> work) {
    // Counted before the work starts: its first sleep may begin before this thread runs on.
    uint64_t started = Started();
    std::packaged_task<T()> task(std::move(work));
    std::future<T> done = task.get_future();
    std::jthread runner(std::move(task));
    SteadyTime next = Steady() + poll;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (!WaitForStartedAbove(started, std::chrono::milliseconds(50))) continue;
      if (WaitForTimerDue(next, std::chrono::milliseconds(50))) {
        // Counted before the advance: the wait may begin its next poll before Advance returns.
        started = Started();
        Advance(next - Steady());
        next += poll;
        continue;
      }
      // A timer began, yet none is due on the next poll: the work sleeps off the poll grid (or
      // started some other timer and sleeps on). Move on to the earliest due no later than the
      // next poll, and poll on from there.
      const std::optional<SteadyTime> due = EarliestDue();
      if (due && *due <= next) {
        started = Started();
        Advance(std::max<Duration>(*due - Steady(), Duration::zero()));
        next = *due + poll;
      }
    }
    return done.get();
  }

  // The pending timers' due times, earliest first, in seconds after `origin` ("+18s +48.5s"),
  // and the time now: what a test that waited in vain prints.
  std::string DescribePending(SteadyTime origin) const {
    std::vector<SteadyTime> due;
    {
      std::lock_guard lock(mu_);
      for (const auto& entry : due_) due.push_back(entry.second);
    }
    std::ranges::sort(due);
    auto seconds = [origin](SteadyTime at) {
      std::ostringstream text;
      text << std::showpos << std::chrono::duration<double>(at - origin).count() << "s";
      return text.str();
    };
    std::string text = "now " + seconds(Steady()) + ", pending:";
    for (SteadyTime at : due) text += " " + seconds(at);
    return due.empty() ? text + " none" : text;
  }

  // The due time of the earliest pending timer.
  std::optional<SteadyTime> EarliestDue() const {
    std::lock_guard lock(mu_);
    if (due_.empty()) return std::nullopt;
    return std::ranges::min_element(due_, {}, [](const auto& entry) { return entry.second; })
        ->second;
  }

 private:
  void Forget(uint64_t key) {
    std::lock_guard lock(mu_);
    due_.erase(key);
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t started_ = 0;
  std::map<uint64_t, SteadyTime> due_;  // key -> due time, while pending
  std::map<uint64_t, uint64_t> keys_;   // timer id -> key
};

}  // namespace vantora::testing
