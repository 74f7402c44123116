// A one-shot timer of the UI on an injectable clock: the clock may fire on any thread, the
// callback runs on the UI thread's event loop, and only for the latest arming of a timer that
// still exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/runtime/internal/context/clock.h"

namespace vantora::ui::timing {

class ClockTimer {
 public:
  // `clock` is not owned and outlives the timer.
  explicit ClockTimer(Clock* clock);
  ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // Runs `fire` once after `delay`, replacing a pending arming.
  void Start(Duration delay, std::function<void()> fire);
  // The pending arming never fires.
  void Stop();
  bool pending() const { return clock_id_.has_value(); }

  Clock& clock() const { return *clock_; }

 private:
  struct State {
    uint64_t generation = 0;
  };
  void Fire(uint64_t generation, const std::function<void()>& fire);

  Clock* clock_;
  std::shared_ptr<State> state_;
  std::optional<uint64_t> clock_id_;
};

}  // namespace vantora::ui::timing
