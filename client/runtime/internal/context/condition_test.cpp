/*
 * Tests waits that can end in two ways, by the awaited event or by the end of a context. Real
 * threads race the waiter against the firing, cancelling or notifying side, and the expectations
 * hold whichever comes first. They also fix the precedence: an event or condition that already
 * holds wins over an ended context.
 */
#include "client/runtime/internal/context/condition.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "client/runtime/internal/context/done_signal.h"

namespace vantora {
namespace {

using namespace std::chrono_literals;

TEST(DoneSignalTest, FireWakesEveryWaiterAndStaysFired) {
  DoneSignal signal;
  DoneSignal copy = signal;
  auto scope = WithCancel(Context::Background());
  // Starts as an error, so a success can only have come from the bounded wait.
  Status with_context = Error("not returned");
  std::jthread plain([&] { signal.Wait(); });
  std::jthread bounded([&] { with_context = copy.Wait(scope.ctx); });
  signal.Fire();
  plain.join();
  bounded.join();
  EXPECT_TRUE(with_context.has_value());
  EXPECT_TRUE(copy.Fired());
  // Once fired, an ended context does not undo it.
  scope.cancel.Cancel();
  EXPECT_TRUE(signal.Wait(scope.ctx).has_value());
}

TEST(DoneSignalTest, TheContextEndsTheWait) {
  ManualClock clock;
  auto timeout = WithTimeout(Context::Background(clock), 30s);
  DoneSignal signal;
  Status result;
  std::jthread waiter([&] { result = signal.Wait(timeout.ctx); });
  // May run before the waiter has begun; the wait must then end at once on the expired context.
  clock.Advance(30s);
  waiter.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "context deadline exceeded");
  EXPECT_FALSE(signal.Fired());

  auto ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  EXPECT_FALSE(signal.Wait(ended.ctx).has_value());
}

// The owner of a condition may go away as soon as its wait returns, even while the context's
// wake-up is still running on the cancelling thread.
TEST(ContextConditionTest, OwnerMayGoAwayRightAfterTheWait) {
  struct Owner {
    ContextCondition cond;
    bool ready = false;
  };
  // Repeated to give the cancellation many chances to overlap the end of the wait.
  for (int i = 0; i < 200; ++i) {
    auto owner = std::make_unique<Owner>();
    auto scope = WithCancel(Context::Background());
    // Declared after scope, so it is joined before scope is destroyed, but the owner can go while
    // it still runs.
    std::jthread canceller([&] { scope.cancel.Cancel(); });
    {
      std::unique_lock lock(owner->cond.mutex());
      EXPECT_FALSE(owner->cond.Wait(lock, scope.ctx, [&] { return owner->ready; }));
    }
    owner.reset();
  }
}

TEST(ContextConditionTest, ReturnsWhetherTheConditionHolds) {
  ContextCondition cond;
  bool ready = false;
  auto scope = WithCancel(Context::Background());
  std::jthread setter([&] {
    {
      // The flag changes under the condition's own mutex, so the waiter cannot miss it between its
      // check and its sleep.
      std::lock_guard lock(cond.mutex());
      ready = true;
    }
    cond.NotifyAll();
  });
  std::unique_lock lock(cond.mutex());
  EXPECT_TRUE(cond.Wait(lock, scope.ctx, [&] { return ready; }));
  EXPECT_TRUE(lock.owns_lock());
  // A condition that already holds wins over an ended context.
  scope.cancel.Cancel();
  EXPECT_TRUE(cond.Wait(lock, scope.ctx, [&] { return ready; }));
  // With the context ended, a condition that does not hold returns false without blocking, and the
  // lock is still held afterwards.
  EXPECT_FALSE(cond.Wait(lock, scope.ctx, [&] { return !ready; }));
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
}  // namespace vantora
