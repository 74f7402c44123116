// The health watch of a proxy core whose egress was proven: a task that runs a check at a fixed
// interval and turns the outcome into "proxy_ready" (the last probe succeeded less than `ttl`
// ago) or "degraded".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::probe {

inline constexpr std::string_view kProxyReady = "proxy_ready";
inline constexpr std::string_view kDegraded = "degraded";
inline constexpr auto kHealthProbeTimeout = std::chrono::seconds(10);

class HealthWatch {
 public:
  using Check = std::function<Status(const Context& ctx)>;

  // Starts the task; the watch's context is a fresh one on `clock`, derived from no request.
  HealthWatch(Duration interval, Duration ttl, Check check, Clock& clock = Clock::System());
  ~HealthWatch();  // Close() and join the task
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  // Waits until the task has ended, or the context's error when it ends first.
  Status Join(const Context& ctx) const;
  // Stops the watch without waiting; it reads "degraded" from now on.
  void Close();
  // True once the task has ended.
  bool Ended() const;
  std::string State() const;
  // Fires once the outcome of the next probe to end is in State(): for whoever must act on a
  // probe rather than on time (a test moving a manual clock on, say).
  DoneSignal NextProbe() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread task_;
};

}  // namespace vantora::probe
