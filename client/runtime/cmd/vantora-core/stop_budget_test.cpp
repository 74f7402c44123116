#include "client/runtime/cmd/vantora-core/stop_budget.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace vantora::core {
namespace {

using namespace std::chrono_literals;

std::optional<Error> NoError(const Context&) { return std::nullopt; }

// Lets a stuck step go on every way out of a test, so a failed expectation cannot leave the test
// waiting for it.
class Release {
 public:
  std::shared_future<void> Released() const { return released_; }
  void Now() {
    if (!done_) release_.set_value();
    done_ = true;
  }
  ~Release() { Now(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool done_ = false;
};

TEST(StopBudgetTest, AStepThatNeverReturnsEndsTheWaitWhenTheBudgetRunsOut) {
  ManualClock clock;
  std::promise<std::string> overran;
  std::future<std::string> overran_step = overran.get_future();
  StopBudget budget(clock, 100s, [&](const Error& e) { overran.set_value(e.Text()); });
  EXPECT_FALSE(budget.Run("token_file_remove", NoError));

  std::promise<void> entered;
  std::future<std::optional<Error>> stopping;
  Release release;  // after `stopping`: runs first on the way out
  std::shared_future<void> released = release.Released();
  stopping = std::async(std::launch::async, [&] {
    // Ignores its context, as a step stuck in a call that takes none would.
    return budget.Run("engine_manager_stop", [&](const Context&) -> std::optional<Error> {
      entered.set_value();
      released.wait();
      return std::nullopt;
    });
  });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  clock.Advance(99s);
  // The budget has a second left: nothing was reported.
  EXPECT_EQ(overran_step.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(overran_step.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(overran_step.get(), "host_stop_overran: step=engine_manager_stop");
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  std::optional<Error> error = stopping.get();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->Is(kHostStopOverran));
  EXPECT_EQ(budget.Overran(), "engine_manager_stop");

  // Nothing more is started once the budget is spent.
  bool ran = false;
  std::optional<Error> later = budget.Run("server_release", [&](const Context&) {
    ran = true;
    return std::optional<Error>();
  });
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Text(), "host_stop_overran: step=engine_manager_stop");
  EXPECT_FALSE(ran);
  release.Now();  // the host would have ended; the test lets the step go
}

TEST(StopBudgetTest, StepsShareOneBudgetAndKeepTheirOwnShorterLimits) {
  ManualClock clock;
  StopBudget budget(clock, 100s, [](const Error& e) { ADD_FAILURE() << e.Text(); });
  EXPECT_FALSE(budget.Run("server_close", [&](const Context& ctx) -> std::optional<Error> {
    EXPECT_EQ(ctx.Remaining(), Duration(100s));
    clock.Advance(70s);
    return std::nullopt;
  }));
  // Its own 60 s are cut to the 30 s left.
  EXPECT_FALSE(budget.Run(
      "engine_manager_stop",
      [&](const Context& ctx) -> std::optional<Error> {
        EXPECT_EQ(ctx.Remaining(), Duration(30s));
        return std::nullopt;
      },
      60s));
  std::optional<Error> failed = budget.Run(
      "accept_loop",
      [&](const Context& ctx) -> std::optional<Error> {
        EXPECT_EQ(ctx.Remaining(), Duration(1s));
        return Error("host_listener_join_unconfirmed");
      },
      1s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Text(), "host_listener_join_unconfirmed");
  EXPECT_EQ(budget.Overran(), "");
}

TEST(StopBudgetTest, AStepThatHonoursItsContextEndsAsAFailureNotAnOverrun) {
  ManualClock clock;
  StopBudget budget(clock, 100s, [](const Error& e) { ADD_FAILURE() << e.Text(); });
  std::future<std::optional<Error>> stopping = std::async(std::launch::async, [&] {
    return budget.Run(
        "engine_manager_stop",
        [](const Context& ctx) -> std::optional<Error> {
          ctx.Wait();
          return ctx.Err();
        },
        60s);
  });
  // The budget's timer and the step's own.
  ASSERT_TRUE(clock.WaitForTimers(2, 30s));
  clock.Advance(60s);
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  std::optional<Error> error = stopping.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Text(), kContextDeadlineExceeded);
  // 40 s are left for the rest.
  EXPECT_FALSE(budget.Run("token_file_remove", [](const Context& ctx) -> std::optional<Error> {
    EXPECT_EQ(ctx.Remaining(), Duration(40s));
    return std::nullopt;
  }));
}

TEST(StopBudgetTest, AFaultingStepFailsAndTheStopGoesOn) {
  ManualClock clock;
  StopBudget budget(clock, 100s, [](const Error& e) { ADD_FAILURE() << e.Text(); });
  std::optional<Error> faulted = budget.Run(
      "stop_signal_release",
      [](const Context&) -> std::optional<Error> { throw std::runtime_error("broken"); });
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->Text(), "host_stop_step_unconfirmed");
  EXPECT_FALSE(budget.Run("token_file_remove", NoError));
}

}  // namespace
}  // namespace vantora::core
