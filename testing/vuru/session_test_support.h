// Test doubles of the session's engine and crash protection, with gates that hold a step until
// the test opens it, and a clock pump that moves virtual time through the health-round waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/vuru/session/engine.h"
#include "client/runtime/vuru/session/failure_codes.h"
#include "client/runtime/vuru/session/protection.h"
#include "client/runtime/vuru/session/vuru_vpn.h"
#include "testing/support/due_time_clock.h"

namespace vantora::vuru::test {

// Holds a step: the step fires `entered` and waits for `open` (or the end of its context).
struct Gate {
  DoneSignal entered;
  DoneSignal open;
  bool ignore_context = false;  // a step that does not watch its context

  vantora::Status Pass(const Context& ctx) const {
    entered.Fire();
    if (ignore_context) {
      open.Wait();
      return OkStatus();
    }
    return open.Wait(ctx);
  }
};

class EngineDouble : public VuruVPNEngine {
 public:
  // Health rounds before this one (counted from 1) fail with health_error.
  int healthy_from_round = 1;
  Error health_error = probeFailure("vuru_https_timeout", DeadlineExceededError());
  std::optional<Error> start_error;
  std::optional<Error> stop_error;
  std::shared_ptr<Gate> start_gate;
  std::shared_ptr<Gate> health_gate;
  int health_gate_from_round = 1;  // earlier health rounds pass the gate by
  std::optional<int64_t> ping_ms;

  vantora::Status Health(const Context& ctx) override {
    const int round = ++health_calls_;
    if (health_gate && round >= health_gate_from_round) {
      if (vantora::Status passed = health_gate->Pass(ctx); !passed) return passed;
    }
    if (round < healthy_from_round) return health_error;
    return OkStatus();
  }
  bool Running() const override { return running_; }
  vantora::Status Start(const Context& ctx) override {
    ++start_calls_;
    if (start_gate) {
      if (vantora::Status passed = start_gate->Pass(ctx); !passed) return passed;
    }
    if (start_error) return *start_error;
    running_ = true;
    return OkStatus();
  }
  vantora::Status Stop(const Context& /*ctx*/) override {
    ++stop_calls_;
    if (stop_error) return *stop_error;
    running_ = false;
    return OkStatus();
  }
  std::optional<int64_t> PingMs() const override { return ping_ms; }
  std::optional<Context> Exited() const override { return exited_.ctx; }

  // The engine process ends on its own; `signal` false: before its exit is signalled.
  void Exit(bool signal = true) {
    running_ = false;
    if (signal) exited_.cancel.Cancel();
  }

  int health_calls() const { return health_calls_; }
  int start_calls() const { return start_calls_; }
  int stop_calls() const { return stop_calls_; }

 private:
  std::atomic<int> health_calls_{0};
  std::atomic<int> start_calls_{0};
  std::atomic<int> stop_calls_{0};
  std::atomic<bool> running_{false};
  ScopedContext exited_ = WithCancel(Context::Background());
};

// A protection that behaves as the crash guard does: a strict Arm leaves a guard record
// (pending) and, unless told otherwise, an active guard; a soft Arm leaves nothing.
class ProtectionDouble : public VuruVPNProtection {
 public:
  bool strict_arm_activates = true;
  std::optional<Error> arm_error;
  std::optional<Error> verify_error;
  std::optional<Error> release_error;
  std::shared_ptr<Gate> arm_gate;
  std::shared_ptr<Gate> verify_gate;

  bool Active() const override { return active_; }
  bool Pending() const override { return pending_; }
  vantora::Status Arm(const Context& ctx) override {
    ++arm_calls_;
    if (arm_gate) {
      if (vantora::Status passed = arm_gate->Pass(ctx); !passed) return passed;
    }
    if (arm_error) return *arm_error;
    pending_ = strict_.load();
    active_ = strict_ && strict_arm_activates;
    return OkStatus();
  }
  // Takes over a guard left on the machine, in strict mode only; the guard stays as it is.
  vantora::Status AdoptGuard(const Context& /*ctx*/) override {
    ++adopt_calls_;
    if (!pending_ || !strict_) return Error("vuru_recovery_pending");
    return OkStatus();
  }
  vantora::Status Release(const Context& /*ctx*/) override {
    ++release_calls_;
    if (on_release) on_release();
    if (release_error) return *release_error;
    active_ = false;
    pending_ = false;
    return OkStatus();
  }
  vantora::Status Verify(const Context& ctx) override {
    ++verify_calls_;
    if (verify_gate) {
      if (vantora::Status passed = verify_gate->Pass(ctx); !passed) return passed;
    }
    if (verify_error) return *verify_error;
    return OkStatus();
  }
  void SetStrictMode(bool strict) override { strict_ = strict; }
  std::optional<bool> Required() const override { return strict_.load(); }
  vantora::Status Close() override {
    ++close_calls_;
    return OkStatus();
  }

  // A guard left on the machine (by a crash or an earlier strict session).
  void LeaveGuard(bool active) {
    pending_ = true;
    active_ = active;
  }

  // Called inside Release, before the protection changes.
  std::function<void()> on_release;

  int arm_calls() const { return arm_calls_; }
  int adopt_calls() const { return adopt_calls_; }
  int release_calls() const { return release_calls_; }
  int verify_calls() const { return verify_calls_; }
  int close_calls() const { return close_calls_; }

 private:
  std::atomic<bool> strict_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> pending_{false};
  std::atomic<int> arm_calls_{0};
  std::atomic<int> adopt_calls_{0};
  std::atomic<int> release_calls_{0};
  std::atomic<int> verify_calls_{0};
  std::atomic<int> close_calls_{0};
};

// A factory that hands out `engine`, or the engines queued in `next` one per call (each then
// becomes `engine`), and remembers the configuration it was given.
struct FactoryDouble {
  std::shared_ptr<EngineDouble> engine = std::make_shared<EngineDouble>();
  std::deque<std::shared_ptr<EngineDouble>> next;
  std::optional<Error> error;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<std::string> last_config = std::make_shared<std::string>();
  // Called at each call, before the engine is handed out.
  std::function<void()> on_call;

  VuruVPNEngineFactory Factory() {
    return [this](std::string_view config) -> Result<std::shared_ptr<VuruVPNEngine>> {
      *last_config = config;
      if (on_call) on_call();
      if (gate) IgnoreError(gate->Pass(Context::Background()));  // opened by the test
      if (error) return *error;
      if (!next.empty()) {
        engine = next.front();
        next.pop_front();
      }
      return std::shared_ptr<VuruVPNEngine>(engine);
    };
  }
};

// A manual clock that also knows the due time of each pending timer, so that a test can wait
// until the code under test has started the wait it expects (and so is idle) before it moves
// time on to exactly that moment.
using RecordingClock = vantora::testing::DueTimeClock;

// Runs a connect on its own thread and, when asked to, moves the manual clock through the
// waits between its health rounds. During such a wait the pending timers are the start budget,
// the wait itself and, unless the round's probe budget reaches past the start budget (whose
// timer then ends both), the probe budget; at no other moment of a connect are that many
// pending. The request context must have no deadline of its own.
class ConnectRunner {
 public:
  ConnectRunner(VuruVPN& vpn, ManualClock& clock, std::string request,
                Duration step = VuruVPN::kHealthRetryWait)
      : clock_(clock), step_(step), started_(clock.Steady()) {
    thread_ = std::jthread([this, &vpn, request = std::move(request)] {
      result_ = vpn.Connect(Context::Background(), request);
      done_.Fire();
    });
  }
  ~ConnectRunner() { IgnoreError(WaitWithoutPump()); }  // the test looked at it, or failed

  // Pumps the clock until the connect returns, and gives its result.
  vantora::Status Wait() {
    while (!done_.Fired()) {
      const bool probe_timer =
          clock_.Steady() + VuruVPN::kProbeTimeout <= started_ + VuruVPN::kStartBudget;
      const size_t waiting = probe_timer ? 3 : 2;
      if (clock_.WaitForTimers(waiting, std::chrono::milliseconds(20)) && !done_.Fired()) {
        clock_.Advance(step_);
      }
    }
    return WaitWithoutPump();
  }
  // The connect's result without moving the clock (for connects that never reach a health wait).
  vantora::Status WaitWithoutPump() {
    done_.Wait();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  ManualClock& clock_;
  Duration step_;
  SteadyTime started_;
  DoneSignal done_;
  vantora::Status result_ = OkStatus();
  std::jthread thread_;
};

}  // namespace vantora::vuru::test
