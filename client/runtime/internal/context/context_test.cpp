/*
 * Checks how contexts end, by cancel, parent, scope or deadline, and what error, cause and wake
 * handle they then show. Tests on a ManualClock move time by hand with Advance(), so a deadline
 * can be hit exactly; the system and single-threaded clocks are tested with short real delays.
 * Tests with a sleeping thread wait until its timer is registered before they move time or cancel.
 */
#include "client/runtime/internal/context/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace vantora {
namespace {

using namespace std::chrono_literals;

// A zero timeout makes this a check that does not block. Nothing is read, so the handle stays as
// it was.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(ContextTest, CancelCarriesCauseAndWakesFd) {
  auto root = Context::Background();
  auto child = WithCancel(root);
  ASSERT_TRUE(child.ctx.Wake().valid());
  int fd = child.ctx.Wake().native();
  EXPECT_EQ(child.ctx.Wake().native(), fd);
  EXPECT_FALSE(child.ctx.Done());
  EXPECT_FALSE(Readable(fd));
  EXPECT_TRUE(child.ctx.Check().has_value());
  // The given error becomes only the cause, while Err() still reports the plain cancel. The root
  // keeps running, since an end travels from parent to child and not back.
  child.cancel.Cancel(Error("host_stopping"));
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(Readable(fd));
  EXPECT_EQ(child.ctx.Err()->Text(), "context canceled");
  EXPECT_EQ(child.ctx.Cause()->Text(), "host_stopping");
  EXPECT_FALSE(root.Done());
}

TEST(ContextTest, WakeMadeAfterTheEndIsReadyAtOnce) {
  auto child = WithCancel(Context::Background());
  child.cancel.Cancel();
  WakeHandle wake = child.ctx.Wake();
  ASSERT_TRUE(wake.valid());
  EXPECT_TRUE(Readable(wake.native()));
}

// The cause passes through two hooks, from parent to child to grandchild. The one-hour timeout is
// far off and plays no part.
TEST(ContextTest, ParentEndsChildrenAndGrandchildren) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  auto grandchild = WithTimeout(child.ctx, 1h);
  parent.cancel.Cancel(Error("stop"));
  EXPECT_TRUE(grandchild.ctx.Done());
  EXPECT_EQ(grandchild.ctx.Err()->Text(), "context canceled");
  EXPECT_EQ(grandchild.ctx.Cause()->Text(), "stop");
}

TEST(ContextTest, OnlyABackgroundContextCannotEnd) {
  EXPECT_FALSE(Context::Background().CanEnd());
  ManualClock clock;
  EXPECT_FALSE(Context::Background(clock).CanEnd());
  ScopedContext cancellable = WithCancel(Context::Background());
  EXPECT_TRUE(cancellable.ctx.CanEnd());
  ScopedContext timed = WithTimeout(Context::Background(clock), std::chrono::hours(1));
  EXPECT_TRUE(timed.ctx.CanEnd());
  ScopedContext released = WithCancel(Context::Background());
  released.cancel.Release();
  EXPECT_TRUE(released.ctx.CanEnd());
}

TEST(ContextTest, ScopeCancelsOnDestruction) {
  auto parent = Context::Background();
  Context kept = parent;
  {
    auto child = WithCancel(parent);
    // The copied handle keeps the state alive past the block, so the end made by the scope's
    // destructor can be seen.
    kept = child.ctx;
  }
  EXPECT_TRUE(kept.Done());
}

TEST(ContextTest, DeadlineOnManualClock) {
  ManualClock clock;
  auto root = Context::Background(clock);
  auto t = WithTimeout(root, 15s);
  EXPECT_EQ(*t.ctx.Remaining(), Duration(15s));
  clock.Advance(14s);
  EXPECT_FALSE(t.ctx.Done());
  // 14 s + 1 s reaches the 15 s deadline exactly, and a deadline equal to the current time counts
  // as passed.
  clock.Advance(1s);
  EXPECT_TRUE(t.ctx.Done());
  EXPECT_EQ(t.ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_EQ(*t.ctx.Remaining(), Duration::zero());
}

TEST(ContextTest, ChildNeverOutlivesParentDeadline) {
  ManualClock clock;
  auto parent = WithTimeout(Context::Background(clock), 5s);
  // The child takes over the parent's 5 s deadline and starts no timer; the parent's hook ends it
  // and hands on the parent's error.
  auto child = WithTimeout(parent.ctx, 60s);
  EXPECT_EQ(*child.ctx.Deadline(), *parent.ctx.Deadline());
  clock.Advance(5s);
  EXPECT_EQ(child.ctx.Err()->Text(), "context deadline exceeded");
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  ManualClock clock;
  // The deadline lies before the current time, so Derive() ends the context without starting a
  // timer.
  auto t = WithTimeout(Context::Background(clock), -1s);
  EXPECT_TRUE(t.ctx.Done());
}

// Virtual time that another thread moves past every deadline just as a timer is taken: between
// a context's look at the time and the start of its timer.
class TimeMovesAsATimerStarts : public ManualClock {
 public:
  uint64_t StartTimer(SteadyTime when, std::function<void()> fn) override {
    // The timer for 1 s is registered when the clock already stands an hour further, so it takes
    // Derive()'s second look at the time to end the context.
    Advance(1h);
    return ManualClock::StartTimer(when, std::move(fn));
  }
};

TEST(ContextTest, ADeadlinePassedAsItsTimerStartsEndsTheContext) {
  TimeMovesAsATimerStarts clock;
  auto t = WithTimeout(Context::Background(clock), 1s);
  ASSERT_TRUE(t.ctx.Done());
  EXPECT_EQ(t.ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the timer nobody would run is gone too
  EXPECT_TRUE(SleepFor(Context::Background(clock), 1s).has_value());  // and a sleep returns
}

TEST(ContextTest, SleepRunsOnVirtualTime) {
  ManualClock clock;
  auto root = Context::Background(clock);
  Status result = Error("unset");
  std::jthread sleeper([&] { result = SleepFor(root, 110s); });
  // Moving time before the sleeper has its timer could put its deadline at 220 s instead of 110 s,
  // and the join would not return.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(110s);
  sleeper.join();
  EXPECT_TRUE(result.has_value());
}

TEST(ContextTest, SleepEndsEarlyWhenCanceled) {
  ManualClock clock;
  auto scope = WithCancel(Context::Background(clock));
  Status result;
  std::jthread sleeper([&] { result = SleepFor(scope.ctx, 1h); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  scope.cancel.Cancel();
  sleeper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "context canceled");
  // The cancel reached the sleep's own context through the parent hook, and Finish() cancelled its
  // timer.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ContextTest, SystemClockDeadlineFires) {
  auto t = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(t.ctx.WaitFor(10s));
  EXPECT_EQ(t.ctx.Err()->Text(), "context deadline exceeded");
}

// A clock that runs no timers: nothing fires at the deadline, yet every way of asking (and
// every wait, including a child's) sees the context end there.
TEST(ContextTest, SingleThreadedClockEndsContextsAtTheirDeadline) {
  Clock& clock = Clock::SingleThreaded();
  EXPECT_FALSE(clock.RunsTimers());
  auto t = WithTimeout(Context::Background(clock), 30ms);
  auto child = WithCancel(t.ctx);
  EXPECT_FALSE(t.ctx.Done());
  // The child has no timeout of its own but copied the 30 ms deadline, so it expires by itself
  // before the parent is asked again.
  child.ctx.Wait();
  EXPECT_TRUE(t.ctx.WaitFor(10s));
  EXPECT_EQ(t.ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_EQ(child.ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(Readable(t.ctx.Wake().native()));
  // A wait shorter than the time left ends without ending the context.
  auto later = WithTimeout(Context::Background(clock), 1h);
  EXPECT_FALSE(later.ctx.WaitFor(1ms));
  EXPECT_FALSE(later.ctx.Done());
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeRemoved) {
  auto scope = WithCancel(Context::Background());
  int runs = 0, removed_runs = 0;
  scope.ctx.OnDone([&] { ++runs; });
  uint64_t id = scope.ctx.OnDone([&] { ++removed_runs; });
  scope.ctx.RemoveOnDone(id);
  scope.cancel.Cancel();
  scope.cancel.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  scope.ctx.OnDone([&] { ++runs; });  // already done: runs at once
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vantora
