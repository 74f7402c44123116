/*
 * Runs the service loop against a scripted parent and a recording status reporter, then compares
 * the exit code, the order of reported states, the calls made on the parent and the stopping
 * marker. Where the real clock is enough, requests are queued first and the loop runs on the
 * test's own thread. The tests about time run it on a second thread under a manual clock and wait
 * for a reported state before they move that clock. Expected states are the Win32 numbers: 2 start
 * pending, 4 running, 3 stop pending, 1 stopped.
 */
#include "client/runtime/protected/service_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/protected/private_program_data.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

using platform::ServiceChangeRequest;

// A parent without a child process: it logs its calls and answers from flags set before the run.
// The mutex guards `calls` and `verifies`, since the timed tests watch them while the loop runs on
// another thread.
struct ScriptedParent : WindowsV1ParentControl {
  Status Start(const Context&) override {
    Record("start");
    return start_ok ? OkStatus() : Status(Error("protected_parent_retirement_unconfirmed"));
  }
  Status VerifyReady(const Context&) override {
    Record("verify");
    std::lock_guard lock(mu);
    // Counts before comparing: with verifies_ok = 1 the check after Start passes and the next one
    // fails; with 0 the first already fails.
    return ++verifies <= verifies_ok ? OkStatus() : Status(Error("protected_parent_unconfirmed"));
  }
  Status Finish(const Context&, bool stop_requested) override {
    Record(stop_requested ? "finish(stop)" : "finish");
    // Set even when Finish is scripted to fail, so the loop does not keep this parent referenced
    // for the rest of the process.
    retired = true;
    return finish_ok ? OkStatus() : Status(Error("protected_parent_unconfirmed"));
  }
  bool Retired() override { return retired; }

  void Record(const char* call) {
    std::lock_guard lock(mu);
    calls.push_back(call);
    cv.notify_all();
  }
  // Waits (a bound only a hang reaches) until `call` was made `n` times.
  bool WaitFor(const std::string& call, int n) {
    std::unique_lock lock(mu);
    // The predicate is tested before the first sleep, so a call logged earlier still counts. False
    // means the 30 seconds ran out.
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::count(calls.begin(), calls.end(), call) >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool start_ok = true;
  int verifies = 0;
  int verifies_ok = 1000;
  bool finish_ok = true;
  bool retired = false;
};

// Records what the manager was told; a status of `refused_state` is not delivered (the manager
// went away), and one of `held_state` is held until the publisher gives up.
struct RecordingReporter : platform::ServiceStatusReporter {
  using ServiceStatusReporter::Report;
  Status Report(const Context& ctx, const platform::ServiceStatus& s) override {
    if (s.state == held_state) {
      {
        // The lock covers only the copy. Kept through ctx.Wait(), it would shut WaitForHeld out,
        // and the test could never advance the clock that ends the wait.
        std::lock_guard lock(mu);
        held = ctx;
      }
      cv.notify_all();
      ctx.Wait();
      return ctx.Check();
    }
    std::lock_guard lock(mu);
    // Returns before recording, so `states` and `last` hold delivered statuses only.
    if (s.state == refused_state) return Error::Win(109, "the manager went away");
    states.push_back(s.state);
    last = s;
    cv.notify_all();
    return OkStatus();
  }
  bool WaitForCount(uint32_t state, size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] {
      return size_t(std::count(states.begin(), states.end(), state)) >= n;
    });
  }
  std::optional<Context> WaitForHeld() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return held.has_value(); });
    return held;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> states;
  platform::ServiceStatus last;
  // Zero matches none of the states the loop reports (1 to 4), so by default nothing is refused or
  // held.
  uint32_t refused_state = 0;
  uint32_t held_state = 0;
  std::optional<Context> held;
};

class ServiceLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }
  // Blocks until the loop ends, so the requests need a stop or shutdown, or else `close` or a
  // scripted failure; otherwise the loop goes on ticking until the scripted checks run out.
  uint32_t Run(std::initializer_list<ServiceChangeRequest> requests, bool close = false) {
    for (const ServiceChangeRequest& r : requests) queue_.Push(r);
    if (close) queue_.Close();
    auto [specific, code] =
        RunWindowsV1ParentSCM(Context::Background(), parent_, queue_, &reporter_);
    EXPECT_FALSE(specific);
    return code;
  }
  // An empty string means that there is no marker, or one without a reason.
  std::string StoppingReason() const {
    const std::filesystem::path marker = program_data_.data() / "service.stopping";
    if (!std::filesystem::exists(marker)) return "";
    return nlohmann::json::parse(fs::TestTempDir::Read(marker)).value("reason", "");
  }

  testing::PrivateProgramData program_data_;
  std::shared_ptr<ScriptedParent> parent_ = std::make_shared<ScriptedParent>();
  platform::ServiceRequestQueue queue_;
  RecordingReporter reporter_;
};

const ServiceChangeRequest kStop{platform::kServiceControlStop};
const ServiceChangeRequest kShutdown{platform::kServiceControlShutdown};
const ServiceChangeRequest kInterrogate{platform::kServiceControlInterrogate};
const ServiceChangeRequest kPower{platform::kServiceControlPowerEvent, platform::kPowerEventSuspend};

TEST_F(ServiceLoopTest, AStopFinishesCleanly) {
  EXPECT_EQ(Run({kStop}), 0u);
  EXPECT_EQ(reporter_.states, (std::vector<uint32_t>{2, 4, 3, 1}));
  EXPECT_EQ(reporter_.last.win32_exit_code, 0u);
  // One verify only: the stop is already queued and is taken before the first tick, a second after
  // running was reported.
  EXPECT_EQ(parent_->calls, (std::vector<std::string>{"start", "verify", "finish(stop)"}));
  EXPECT_EQ(StoppingReason(), "stop");
}

TEST_F(ServiceLoopTest, AShutdownIsRecordedAsSuch) {
  EXPECT_EQ(Run({kShutdown}), 0u);
  EXPECT_EQ(StoppingReason(), "os_shutdown");
}

TEST_F(ServiceLoopTest, InterrogationReprovesBeforeRunningIsReportedAgain) {
  EXPECT_EQ(Run({kInterrogate, kPower, kStop}), 0u);
  // The second 4 answers the interrogation, after a second verify. The power event falls to the
  // loop's default case and adds neither a state nor a check.
  EXPECT_EQ(reporter_.states, (std::vector<uint32_t>{2, 4, 4, 3, 1}));
  EXPECT_EQ(parent_->calls,
            (std::vector<std::string>{"start", "verify", "verify", "finish(stop)"}));
}

// Every way out that was not a requested stop finishes without a stop request and exits 1.
TEST_F(ServiceLoopTest, FailuresFinishWithoutAStopRequest) {
  struct Case {
    const char* what;
    bool start_ok;
    int verifies_ok;
    std::vector<ServiceChangeRequest> requests;
    bool close;
    std::vector<uint32_t> states;
  };
  // A refused Start is never verified, and neither start failure reaches 4. In the third case the
  // start uses up the single good check, so the interrogation fails before running is reported
  // again. The closed queue yields an empty request, which the loop takes as the manager being
  // gone.
  for (const Case& c : {
           Case{"start refused", false, 1000, {}, false, {2, 3, 1}},
           Case{"start not confirmed", true, 0, {}, false, {2, 3, 1}},
           Case{"interrogation refused", true, 1, {kInterrogate}, false, {2, 4, 3, 1}},
           Case{"manager gone", true, 1000, {}, true, {2, 4, 3, 1}},
       }) {
    // Parent, queue and reporter are new in each round, because their logs and counters only grow.
    parent_ = std::make_shared<ScriptedParent>();
    parent_->start_ok = c.start_ok;
    parent_->verifies_ok = c.verifies_ok;
    platform::ServiceRequestQueue queue;
    RecordingReporter reporter;
    for (const ServiceChangeRequest& r : c.requests) queue.Push(r);
    if (c.close) queue.Close();
    auto [specific, code] = RunWindowsV1ParentSCM(Context::Background(), parent_, queue, &reporter);
    EXPECT_EQ(code, 1u) << c.what;
    EXPECT_EQ(reporter.states, c.states) << c.what;
    EXPECT_EQ(reporter.last.win32_exit_code, 1u) << c.what;
    EXPECT_EQ(parent_->calls.back(), "finish") << c.what;
  }
  // The marker is written only for a stop or shutdown request. No round sends one, so a single
  // look after the last round covers them all.
  EXPECT_EQ(StoppingReason(), "");
}

TEST_F(ServiceLoopTest, AFailedFinishOfAStopExitsOne) {
  parent_->finish_ok = false;
  EXPECT_EQ(Run({kStop}), 1u);
  // The same states as a clean stop: the failed finish shows only in the exit code.
  EXPECT_EQ(reporter_.states, (std::vector<uint32_t>{2, 4, 3, 1}));
  EXPECT_EQ(reporter_.last.win32_exit_code, 1u);
}

// A status the manager does not take is a failed step: start pending not delivered ends the run
// before anything starts; any later one ends it through an unrequested finish, with exit code 1.
TEST_F(ServiceLoopTest, AStatusThatIsNotDeliveredEndsTheRunWithExitCodeOne) {
  struct Case {
    uint32_t refused;
    std::vector<std::string> calls;
    std::vector<uint32_t> states;
  };
  // With running refused, the queued stop is never read, hence the plain "finish". With stop
  // pending refused, the parent is still finished as a requested stop, but the code becomes 1.
  // With stopped refused, all the work succeeded and only the returned code turns from 0 to 1.
  for (const Case& c : {
           Case{platform::kServiceStartPending, {}, {}},
           Case{platform::kServiceRunning, {"start", "verify", "finish"}, {2, 3, 1}},
           Case{platform::kServiceStopPending, {"start", "verify", "finish(stop)"}, {2, 4, 1}},
           Case{platform::kServiceStopped, {"start", "verify", "finish(stop)"}, {2, 4, 3}},
       }) {
    parent_ = std::make_shared<ScriptedParent>();
    platform::ServiceRequestQueue queue;
    RecordingReporter reporter;
    reporter.refused_state = c.refused;
    queue.Push(kStop);
    auto [specific, code] = RunWindowsV1ParentSCM(Context::Background(), parent_, queue, &reporter);
    EXPECT_FALSE(specific);
    EXPECT_EQ(code, 1u) << c.refused;
    EXPECT_EQ(parent_->calls, c.calls) << c.refused;
    EXPECT_EQ(reporter.states, c.states) << c.refused;
  }
  // A stopped status that was reported says why the run failed.
  EXPECT_EQ(StoppingReason(), "stop");
}

// The manager not taking start pending: the publisher gives up after five seconds, and the run
// ends with exit code 1 without having started anything.
TEST_F(ServiceLoopTest, AStatusHeldByTheManagerIsGivenUpAfterFiveSeconds) {
  ManualClock clock;
  reporter_.held_state = platform::kServiceStartPending;
  // Starts as the opposite of the expected result, so a value the loop never wrote cannot pass.
  std::pair<bool, uint32_t> result{true, 0};
  std::thread loop([&] {
    result = RunWindowsV1ParentSCM(Context::Background(clock), parent_, queue_, &reporter_);
  });
  // The five seconds count from the moment the loop makes its context. Waiting until the status is
  // held makes sure that this happened before the clock moves.
  std::optional<Context> held = reporter_.WaitForHeld();
  ASSERT_TRUE(held);
  // One millisecond short of the budget the context must still be open; the next one completes
  // 5000 ms and releases the reporter.
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(held->Done());
  clock.Advance(std::chrono::milliseconds(1));
  loop.join();
  EXPECT_EQ(result.second, 1u);
  EXPECT_TRUE(parent_->calls.empty());
}

// The readiness check runs once a second of its own: interrogations every half second re-prove the
// child each time but do not put the periodic check off.
TEST_F(ServiceLoopTest, RequestsUnderASecondApartDoNotHoldOffTheCheck) {
  ManualClock clock;
  std::pair<bool, uint32_t> result{true, 0};
  std::thread loop([&] {
    result = RunWindowsV1ParentSCM(Context::Background(clock), parent_, queue_, &reporter_);
  });
  ASSERT_TRUE(reporter_.WaitForCount(platform::kServiceRunning, 1));
  constexpr int kInterrogations = 6;
  for (int i = 1; i <= kInterrogations; ++i) {
    queue_.Push(kInterrogate);
    // The clock moves only after the interrogation was answered, which places each one at a known
    // time: 0, 500, 1000, 1500, 2000 and 2500 ms after the first running status. Ticks fall due at
    // 1000, 2000 and 3000 ms.
    ASSERT_TRUE(reporter_.WaitForCount(platform::kServiceRunning, 1 + i));
    clock.Advance(std::chrono::milliseconds(500));
  }
  // Three seconds passed: the start's check, one per interrogation and one per second.
  EXPECT_TRUE(parent_->WaitFor("verify", 1 + kInterrogations + 3));
  queue_.Push(kStop);
  loop.join();
  EXPECT_EQ(result.second, 0u);
  // Exactly 1 + 6 + 3 = 10: fewer would mean that requests pushed a tick back, more that a tick
  // ran twice.
  EXPECT_EQ(std::count(parent_->calls.begin(), parent_->calls.end(), "verify"),
            1 + kInterrogations + 3);
}

// Both null cases return before the other argument is used: no status without a parent, no start
// without a reporter.
TEST(ServiceLoop, NothingRunsWithoutAParentOrAReporter) {
  platform::ServiceRequestQueue queue;
  RecordingReporter reporter;
  EXPECT_EQ(RunWindowsV1ParentSCM(Context::Background(), nullptr, queue, &reporter).second, 1u);
  EXPECT_TRUE(reporter.states.empty());
  auto parent = std::make_shared<ScriptedParent>();
  EXPECT_EQ(RunWindowsV1ParentSCM(Context::Background(), parent, queue, nullptr).second, 1u);
  EXPECT_TRUE(parent->calls.empty());
}

}  // namespace
}  // namespace vantora::protecteddeploy
