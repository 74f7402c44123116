// Named points in the honest backends (process.spawn, pipe.open, job.join_kill_on_close …) where
// a test harness may make a call fail or wait. The backends reach them through this table only,
// never through the harness itself; the Linux build fills it from the emulated machine's fault
// rules (platform/machine/fault_points_emulated.cpp), and tests may replace it.
#pragma once

#include <functional>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

struct FaultPointOps {
  // Runs the point `op` for `subject`: the injected error, or Ok. A wait ends early with the
  // error of `ctx` when one is given.
  std::function<Status(const Context* ctx, std::string_view op, std::string_view subject)> check;
};

// The table in use. Replace it only while no platform call runs (start-up, test set-up).
FaultPointOps& FaultPoints();

// Replaces the table for the lifetime of the object and restores the previous one.
class ScopedFaultPointsOverride {
 public:
  explicit ScopedFaultPointsOverride(FaultPointOps ops) : previous_(FaultPoints()) {
    FaultPoints() = std::move(ops);
  }
  ~ScopedFaultPointsOverride() { FaultPoints() = std::move(previous_); }
  ScopedFaultPointsOverride(const ScopedFaultPointsOverride&) = delete;
  ScopedFaultPointsOverride& operator=(const ScopedFaultPointsOverride&) = delete;

 private:
  FaultPointOps previous_;
};

inline Status AtFaultPoint(std::string_view op, std::string_view subject = {}) {
  const FaultPointOps& ops = FaultPoints();
  return ops.check ? ops.check(nullptr, op, subject) : OkStatus();
}

inline Status AtFaultPoint(const Context& ctx, std::string_view op, std::string_view subject = {}) {
  const FaultPointOps& ops = FaultPoints();
  return ops.check ? ops.check(&ctx, op, subject) : OkStatus();
}

}  // namespace vantora::platform
