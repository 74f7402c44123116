#include "client/runtime/probe/health_watch.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vantora::probe {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Real time a test waits for the watch's task; only a task that never gets there uses it up.
constexpr auto kPatience = seconds(60);

class HealthWatchTest : public ::testing::Test {
 protected:
  // Advances to the next probe and waits until its outcome is in State().
  void Tick(const HealthWatch& watch, Duration step = seconds(15)) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    DoneSignal probed = watch.NextProbe();
    int before = probes_;
    clock_.Advance(step);
    ScopedContext patience = WithTimeout(Context::Background(), kPatience);
    ASSERT_TRUE(probed.Wait(patience.ctx));
    ASSERT_EQ(probes_.load(), before + 1);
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
  Tick(watch);
  EXPECT_EQ(watch.State(), "degraded");
  healthy_ = true;
  Tick(watch);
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
  DoneSignal in_check;
  DoneSignal release;
  HealthWatch watch(
      seconds(15), seconds(30),
      [&](const Context&) {
        in_check.Fire();
        release.Wait();
        return OkStatus();
      },
      clock_);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(15));
  in_check.Wait();
  watch.Close();
  auto ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  Status s = watch.Join(ended.ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "context canceled");
  release.Fire();
  EXPECT_TRUE(watch.Join(Context::Background()));
  EXPECT_EQ(watch.State(), "degraded");
}

}  // namespace
}  // namespace vantora::probe
