// The supervision loop on virtual time, with the child replaced by the events the waiter would
// post and the kill recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/service/service_log.h"
#include "client/runtime/service/service_wrapper.h"

namespace vantora::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;

constexpr uint32_t kRunning = platform::kServiceRunning;
constexpr uint32_t kStopPending = platform::kServiceStopPending;

// Collects the statuses the loop reports on its own thread and lets the test thread wait for them,
// so a test can tell how far the loop has got without sleeping.
class AwaitableReporter : public platform::ServiceStatusReporter {
 public:
  using ServiceStatusReporter::Report;
  Status Report(const Context&, const ServiceStatus& status) override {
    std::lock_guard lock(mu_);
    statuses_.push_back(status);
    cv_.notify_all();
    return OkStatus();
  }
  std::vector<ServiceStatus> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  // The count covers every report since the start, so the Running status is number 1 and a test
  // asks for 2 to see the next one. The ten second limit is real time, not the manual clock's, and
  // false means it ran out.
  bool WaitForCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return statuses_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> statuses_;
};

// run() works on a second thread while the test body drives it through the queues and the clock.
// What its hooks write is therefore either atomic or guarded by mu_.
class ServiceLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The fixture keeps the read end in the child's place and the channel owns the write end, so
    // closing the channel shows up here as end of stream.
    child_stdin_ = fds[0];
    channel_ = std::make_unique<ControlChannel>(platform::FileHandle(fds[1]));
    vantora::Result<DataDir> data = DataDir::Open(dir_.path());
    ASSERT_TRUE(data) << data.error().Text();
    control_.dataDir = *data;
    control_.startTime = clock_.Now();
    control_.control = channel_.get();
    control_.kill = [this] { ++kills_; };
    control_.events = events_;
    control_.powerEvents = &power_;
    control_.logPower = [this](uint8_t b) {
      std::lock_guard lock(mu_);
      power_lines_.push_back(b);
    };
    control_.logFailure = [this](std::string_view step, const Error& e) {
      std::lock_guard lock(mu_);
      failures_.push_back(std::string(step) + ": " + e.Text());
    };
    control_.cleanExit = [this] { ++clean_exits_; };
    control_.clock = &clock_;
  }
  void TearDown() override { ::close(child_stdin_); }

  // Returns only after the Running report, so the status counts in a test start from a known 1.
  void Start() {
    result_ = std::async(std::launch::async, [this] { return control_.run(requests_, reporter_); });
    ASSERT_TRUE(reporter_.WaitForCount(1));
  }
  // Good for one call in a test, since get() empties the future.
  std::pair<bool, uint32_t> Result() {
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    return result_.get();
  }
  // Moves virtual time once the loop has armed `timers` timers.
  void Advance(Duration d, size_t timers = 1) {
    // The loop computes its due times from the clock when it arms a timer. Moving time before that
    // would push the expiry later than the test expects.
    ASSERT_TRUE(clock_.WaitForTimers(timers));
    clock_.Advance(d);
  }
  // The read blocks until a byte arrives or the write end is closed, and only the close gives 0.
  bool ChildSeesEndOfStream() {
    char b;
    return ::read(child_stdin_, &b, 1) == 0;
  }

  fs::TestTempDir dir_;
  ManualClock clock_;
  int child_stdin_ = -1;
  std::unique_ptr<ControlChannel> channel_;
  std::shared_ptr<ServiceEvents> events_ = std::make_shared<ServiceEvents>();
  PowerQueue power_;
  platform::ServiceRequestQueue requests_;
  AwaitableReporter reporter_;
  vuruServiceControl control_;
  std::future<std::pair<bool, uint32_t>> result_;
  std::mutex mu_;
  std::vector<uint8_t> power_lines_;
  std::vector<std::string> failures_;
  std::atomic<int> kills_{0};
  std::atomic<int> clean_exits_{0};
};

TEST_F(ServiceLoopTest, StopRaisesCheckPointsUntilTheHostEndsByItself) {
  Start();
  requests_.Push({platform::kServiceControlStop, 0});
  ASSERT_TRUE(reporter_.WaitForCount(2));
  EXPECT_TRUE(ChildSeesEndOfStream());
  for (int i = 0; i < 3; ++i) {
    Advance(1s, 2);  // the stop deadline and the check point timer
    ASSERT_TRUE(reporter_.WaitForCount(3 + i));
  }
  // A second Stop, a Shutdown and a power event change nothing; Interrogate repeats.
  requests_.Push({platform::kServiceControlStop, 0});
  requests_.Push({platform::kServiceControlShutdown, 0});
  requests_.Push({platform::kServiceControlPowerEvent, platform::kPowerEventSuspend});
  requests_.Push({platform::kServiceControlInterrogate, 0});
  // Requests are handled in order, so the sixth status, the answer to Interrogate, also proves
  // that the three requests before it were handled and reported nothing.
  ASSERT_TRUE(reporter_.WaitForCount(6));
  events_->PostDone({});
  EXPECT_EQ(Result(), std::make_pair(false, 0u));
  EXPECT_EQ(clean_exits_, 1);
  EXPECT_EQ(kills_, 0);
  // Three seconds raise the check point from 1 to 4, and the last row repeats 4 because
  // Interrogate reports the current status without raising it.
  const std::vector<ServiceStatus> want = {
      {kRunning, 0x45, 0, 0, 0, 0},       {kStopPending, 0, 1, 120000, 0, 0},
      {kStopPending, 0, 2, 120000, 0, 0}, {kStopPending, 0, 3, 120000, 0, 0},
      {kStopPending, 0, 4, 120000, 0, 0}, {kStopPending, 0, 4, 120000, 0, 0},
  };
  EXPECT_EQ(reporter_.Statuses(), want);
  EXPECT_TRUE(power_lines_.empty());
  auto stopping = fs::TestTempDir::Read(dir_ / "service.stopping");
  EXPECT_NE(stopping.find("\"reason\":\"stop\""), std::string::npos) << stopping;
}

TEST_F(ServiceLoopTest, AHostThatIgnoresItsClosedInputIsKilledAndGivenUpOnAfterFiveSeconds) {
  Start();
  requests_.Push({platform::kServiceControlShutdown, 0});
  ASSERT_TRUE(reporter_.WaitForCount(2));
  // The kill is due 110 seconds after the stop, so 109 steps must leave the child alone.
  for (int i = 0; i < 109; ++i) Advance(1s, 2);
  EXPECT_EQ(kills_, 0);
  Advance(1s, 2);
  // The loop kills before it arms the next deadline, so once both timers wait again the kill has
  // been counted.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  EXPECT_EQ(kills_, 1);
  for (int i = 0; i < 4; ++i) Advance(1s, 2);
  // Four of the five seconds after the kill have passed, so the loop must still be running. This
  // short wait is real time.
  EXPECT_NE(result_.wait_for(50ms), std::future_status::ready);
  Advance(1s, 2);
  EXPECT_EQ(Result(), std::make_pair(false, 1u));
  EXPECT_EQ(clean_exits_, 0);
  auto stopping = fs::TestTempDir::Read(dir_ / "service.stopping");
  EXPECT_NE(stopping.find("\"reason\":\"os_shutdown\""), std::string::npos) << stopping;
}

TEST_F(ServiceLoopTest, AKilledHostThatEndsIsNoCleanExit) {
  Start();
  requests_.Push({platform::kServiceControlStop, 0});
  ASSERT_TRUE(reporter_.WaitForCount(2));
  for (int i = 0; i < 110; ++i) Advance(1s, 2);
  ASSERT_TRUE(clock_.WaitForTimers(2));
  EXPECT_EQ(kills_, 1);
  // The same values ExitOf gives for a child ended by SIGKILL.
  events_->PostDone({-1, Error("signal: killed")});
  EXPECT_EQ(Result(), std::make_pair(false, 1u));
  EXPECT_EQ(clean_exits_, 0);
}

TEST_F(ServiceLoopTest, AHostExitWhileRunningEndsTheServiceEvenWithCodeZero) {
  Start();
  events_->PostDone({});
  EXPECT_EQ(Result(), std::make_pair(false, 1u));
  EXPECT_EQ(clean_exits_, 0);
}

TEST_F(ServiceLoopTest, PowerEventsOfTypesFourAndEighteenOnly) {
  Start();
  for (uint32_t type : {4u, 7u, 10u, 18u}) {
    requests_.Push({platform::kServiceControlPowerEvent, type});
  }
  requests_.Push({platform::kServiceControlInterrogate, 0});
  // The Interrogate answer is the second status and marks that all four power events have been
  // handled.
  ASSERT_TRUE(reporter_.WaitForCount(2));
  EXPECT_EQ(power_.Pop(), kControlSuspend);
  EXPECT_EQ(power_.Pop(), kControlResume);
  {
    std::lock_guard lock(mu_);
    // Type 4 is logged as 0x04 and type 18 as 0x12, while 7 and 10 leave no trace.
    EXPECT_EQ(power_lines_, (std::vector<uint8_t>{0x04, 0x12}));
  }
  requests_.Close();
  EXPECT_EQ(Result(), std::make_pair(false, 1u));
}

TEST_F(ServiceLoopTest, TheThirtyThirdQueuedPowerEventEndsTheService) {
  Start();
  // Nothing takes bytes out of power_ here, so 32 events fill it and the next push fails.
  for (int i = 0; i < 33; ++i) requests_.Push({platform::kServiceControlPowerEvent, 4});
  EXPECT_EQ(Result(), std::make_pair(false, 1u));
  std::lock_guard lock(mu_);
  // The event that did not fit gets no power line, because the loop logs a byte only after
  // queueing it.
  EXPECT_EQ(power_lines_.size(), 32u);
  EXPECT_EQ(failures_, std::vector<std::string>{"power_queue: power event queue full"});
}

TEST_F(ServiceLoopTest, APowerWriterFailureEndsARunningService) {
  Start();
  events_->PostPowerFailure(Error("broken pipe"));
  EXPECT_EQ(Result(), std::make_pair(false, 1u));
  std::lock_guard lock(mu_);
  EXPECT_EQ(failures_, std::vector<std::string>{"power_forward: broken pipe"});
}

TEST_F(ServiceLoopTest, HeartbeatsEveryFifteenSecondsWhileRunning) {
  Start();
  // The heartbeat is the only timer while the service runs, hence the default of one. At 14
  // seconds it is not yet due.
  Advance(14s);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "service.heartbeat"));
  Advance(1s);
  // The loop writes the heartbeat, then arms the next one: once that timer waits, it is there.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  const std::string beat = fs::TestTempDir::Read(dir_ / "service.heartbeat");
  EXPECT_NE(beat.find("\"uptime_seconds\":15"), std::string::npos) << beat;
  requests_.Close();
  EXPECT_EQ(Result(), std::make_pair(false, 1u));
}

}  // namespace
}  // namespace vantora::service
