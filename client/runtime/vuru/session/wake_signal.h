// The session's wake signals: a power wake (a suspend or resume arrived) and a retry wake (the
// user asked for an immediate retry). Sends never block and coalesce, one queued per kind; the
// next wait that asks for that kind consumes it.
#pragma once

#include <mutex>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/context/context.h"

namespace vantora::vuru {

class SessionWakes {
 public:
  enum class Wake { kPower, kRetry, kEnded };

  void SendPower() { Send(power_); }
  void SendRetry() { Send(retry_); }

  // Waits for a queued wake of a kind asked for (power first) or the end of `ctx`.
  Wake Wait(const Context& ctx, bool power, bool retry) {
    std::unique_lock lock(cond_.mutex());
    const auto queued = [&] { return (power && power_) || (retry && retry_); };
    if (!cond_.Wait(lock, ctx, queued)) return Wake::kEnded;
    if (power && power_) {
      power_ = false;
      return Wake::kPower;
    }
    retry_ = false;
    return Wake::kRetry;
  }

 private:
  void Send(bool& flag) {
    {
      std::lock_guard lock(cond_.mutex());
      flag = true;
    }
    cond_.NotifyAll();
  }

  ContextCondition cond_;
  bool power_ = false;
  bool retry_ = false;
};

}  // namespace vantora::vuru
