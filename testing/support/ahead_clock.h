// The system's clock with its wall time a fixed span ahead: steady time and timers stay the
// system's, so budgets, watchdogs and polls run as they would; only what is measured against the
// wall time (a route's lifetime, say) reads as that span later. A test gives it to a recovery
// that should meet the machine as it is once a killed owner's leases have lapsed, instead of
// waiting in real time for them to lapse.
#pragma once

#include <cstdint>
#include <functional>

#include "client/runtime/internal/context/clock.h"

namespace vantora::testing {

class AheadClock : public Clock {
 public:
  explicit AheadClock(Duration ahead) : ahead_(ahead) {}

  WallTime Now() const override {
    return Clock::System().Now() + std::chrono::duration_cast<WallTime::duration>(ahead_);
  }
  SteadyTime Steady() const override { return Clock::System().Steady(); }
  uint64_t StartTimer(SteadyTime when, std::function<void()> fn) override {
    return Clock::System().StartTimer(when, std::move(fn));
  }
  bool CancelTimer(uint64_t id) override { return Clock::System().CancelTimer(id); }

 private:
  const Duration ahead_;
};

}  // namespace vantora::testing
