#include "client/runtime/probe/health_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vantora::probe {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class HealthWatchTest : public ::testing::Test {
 protected:
  // Advances to the next probe and waits until it has run.
  void Tick(Duration step = seconds(15)) {
    int before = probes_;
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(step);
    for (int i = 0; i < 1000 && probes_ == before; ++i)
      std::this_thread::sleep_for(milliseconds(1));
    ASSERT_GT(probes_.load(), before);
    ASSERT_TRUE(clock_.WaitForTimers(1));  // the task waits for its next tick again
  }

  ManualClock clock_;
  std::atomic<int> probes_ = 0;
  std::atomic<bool> healthy_ = true;
  HealthWatch::Check check_ = [this](const Context&) {
    ++probes_;
    return healthy_ ? OkStatus() : Status(Error("remote_health_failed"));
  };
};

TEST_F(HealthWatchTest, ProbeOutcomesDecideTheState) {
  HealthWatch watch(seconds(15), seconds(30), check_, clock_);
  EXPECT_EQ(watch.State(), "proxy_ready");  // creation counts as the last success
  healthy_ = false;
  Tick();
  EXPECT_EQ(watch.State(), "degraded");
  healthy_ = true;
  Tick();
  EXPECT_EQ(watch.State(), "proxy_ready");
  watch.Close();
  EXPECT_EQ(watch.State(), "degraded");
  EXPECT_TRUE(watch.Join(Context::Background()));
}

TEST_F(HealthWatchTest, ASuccessOlderThanTheTtlReadsDegraded) {
  HealthWatch watch(
      seconds(15), seconds(30),
      [](const Context& ctx) {
        ctx.Wait();  // never answers within the probe's 10 s
        return OkStatus();
      },
      clock_);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(15));  // the first probe starts and waits
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(10));  // its time-out ends it: a success after the limit is a failure
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(watch.State(), "degraded");
}

TEST_F(HealthWatchTest, StaleWithoutProbes) {
  HealthWatch watch(seconds(100), seconds(30), check_, clock_);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(31));
  EXPECT_EQ(watch.State(), "degraded");
}

TEST_F(HealthWatchTest, JoinWaitsForARunningCheckOrTheContext) {
  std::atomic<bool> in_check = false;
  std::atomic<bool> release = false;
  HealthWatch watch(
      seconds(15), seconds(30),
      [&](const Context&) {
        in_check = true;
        while (!release) std::this_thread::sleep_for(milliseconds(1));
        return OkStatus();
      },
      clock_);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(15));
  while (!in_check) std::this_thread::sleep_for(milliseconds(1));
  watch.Close();
  auto ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  Status s = watch.Join(ended.ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "context canceled");
  release = true;
  EXPECT_TRUE(watch.Join(Context::Background()));
  EXPECT_EQ(watch.State(), "degraded");
}

}  // namespace
}  // namespace vantora::probe
