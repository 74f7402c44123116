/*
 * Runs Execute over scripted steps that touch no system state and checks the order of calls, the
 * report and the error text. The steps of a test write to one log owned by the fixture, so the log
 * shows how their calls interleave. A test picks a failure by giving a step an error text for one
 * operation. The last case cancels the caller's context in mid-transaction and examines the
 * context that the rollback received.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/networkhost/routesteps/steps.h"

namespace vantora::networkhost::routes {
namespace {

using Steps = std::vector<std::shared_ptr<NetworkStep>>;

// A step that records its calls in a shared log and fails the operations it is told to.
class ScriptedStep : public NetworkStep {
 public:
  // The log is held by reference and must outlive the step; the fixture owns it for the length of
  // the test.
  ScriptedStep(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}

  // An empty optional lets the operation succeed; otherwise its text becomes the error.
  std::optional<std::string> fail_prepare, fail_apply, fail_verify, fail_rollback;
  // Runs before the apply is logged and before its result is chosen, so a test can change
  // conditions during a step that still succeeds.
  std::function<void()> on_apply;
  // What the rollback's context looked like when Rollback ran.
  std::optional<bool> rollback_done;
  std::optional<Duration> rollback_remaining;

  std::string Name() const override { return name_; }
  Status Prepare(const Context&) override { return Run("prepare", fail_prepare); }
  Status Apply(const Context&) override {
    if (on_apply) on_apply();
    return Run("apply", fail_apply);
  }
  Status Verify(const Context&) override { return Run("verify", fail_verify); }
  Status Rollback(const Context& ctx) override {
    rollback_done = ctx.Done();
    rollback_remaining = ctx.Remaining();
    return Run("rollback", fail_rollback);
  }

 private:
  // Logs before it looks at the failure, so failed calls show up in the log as well.
  Status Run(const char* op, const std::optional<std::string>& failure) {
    log_.push_back(std::string(op) + " " + name_);
    if (failure) return Error(*failure);
    return OkStatus();
  }
  std::string name_;
  std::vector<std::string>& log_;
};

class TransactionTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedStep> Step(std::string name) {
    return std::make_shared<ScriptedStep>(std::move(name), log_);
  }
  std::vector<std::string> log_;
  Context ctx_ = Context::Background();
};

TEST_F(TransactionTest, EmptyListCommits) {
  // With no steps both loops are skipped, and the transaction goes straight to committed.
  TransactionResult result = Execute(ctx_, {});
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.report, TransactionReport{.Phase = "committed"});
  EXPECT_EQ(*TransactionReportJSON(result.report).Dump(), R"({"phase":"committed"})");
}

TEST_F(TransactionTest, AllStepsAppliedAndVerifiedInOrder) {
  auto a = Step("a"), b = Step("b");
  TransactionResult result = Execute(ctx_, {a, b});
  ASSERT_TRUE(result.error) << result.error.error().Text();
  EXPECT_EQ(result.report.Phase, "committed");
  EXPECT_EQ(result.report.Applied, (std::vector<std::string>{"a", "b"}));
  // Each step is verified before the next one is applied, while all the prepares come first.
  EXPECT_EQ(log_, (std::vector<std::string>{"prepare a", "prepare b", "apply a", "verify a",
                                            "apply b", "verify b"}));
}

TEST_F(TransactionTest, MissingStepStopsBeforeAnyChange) {
  // The null is found only when the loop reaches it, so a has been prepared by then. Nothing was
  // applied, so no rollback is logged.
  TransactionResult result = Execute(ctx_, {Step("a"), nullptr});
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.error.error().Text(), "network step 1 is nil");
  EXPECT_EQ(result.report.Phase, "prepare");
  EXPECT_EQ(log_, std::vector<std::string>{"prepare a"});
}

TEST_F(TransactionTest, FailedPrepareTouchesNothing) {
  auto b = Step("b");
  b->fail_prepare = "table_unreadable";
  TransactionResult result = Execute(ctx_, {Step("a"), b, Step("c")});
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.error.error().Text(), "prepare b: table_unreadable");
  EXPECT_TRUE(result.error.error().Is("table_unreadable"));
  EXPECT_EQ(result.report, TransactionReport{.Phase = "prepare"});
  // c is missing because the loop stops at the first refusal, and a is not rolled back because
  // Prepare changes nothing.
  EXPECT_EQ(log_, (std::vector<std::string>{"prepare a", "prepare b"}));
}

TEST_F(TransactionTest, FailedApplyRollsBackTheFailingStepFirst) {
  auto b = Step("b");
  // b joins the completed list before its Apply fails, so it is undone first, yet it is not in
  // Applied. c was only prepared and gets no rollback.
  b->fail_apply = "add_refused";
  TransactionResult result = Execute(ctx_, {Step("a"), b, Step("c")});
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.error.error().Text(), "apply b: add_refused");
  EXPECT_EQ(
      result.report,
      (TransactionReport{.Phase = "rolled_back", .Applied = {"a"}, .RolledBack = {"b", "a"}}));
  EXPECT_EQ(log_, (std::vector<std::string>{"prepare a", "prepare b", "prepare c", "apply a",
                                            "verify a", "apply b", "rollback b", "rollback a"}));
  EXPECT_EQ(*TransactionReportJSON(result.report).Dump(),
            R"({"phase":"rolled_back","applied":["a"],"rolledBack":["b","a"]})");
}

TEST_F(TransactionTest, FailedRollbackIsReportedAndJoinedAfterTheCause) {
  auto a = Step("a"), b = Step("b");
  b->fail_apply = "add_refused";
  // Rollback runs b first, which succeeds, and then a, which fails; the two names end up in
  // different lists of the report.
  a->fail_rollback = "delete_refused";
  TransactionResult result = Execute(ctx_, {a, b, Step("c")});
  ASSERT_FALSE(result.error);
  const Error& error = result.error.error();
  // Joined errors are separated by a newline, with the cause ahead of the rollback failure, and Is
  // finds either of them.
  EXPECT_EQ(error.Text(), "apply b: add_refused\nrollback a: delete_refused");
  EXPECT_TRUE(error.Is("add_refused"));
  EXPECT_TRUE(error.Is("delete_refused"));
  EXPECT_EQ(result.report, (TransactionReport{.Phase = "rolled_back",
                                              .Applied = {"a"},
                                              .RolledBack = {"b"},
                                              .RollbackError = {"a: delete_refused"}}));
  EXPECT_EQ(*TransactionReportJSON(result.report).Dump(),
            R"({"phase":"rolled_back","applied":["a"],"rolledBack":["b"],)"
            R"("rollbackErrors":["a: delete_refused"]})");
}

TEST_F(TransactionTest, FailedVerifyRollsBackAfterTheNameWasApplied) {
  auto b = Step("b");
  // b's Apply succeeded, so its name was recorded before the check failed; it is therefore listed
  // as applied and as rolled back.
  b->fail_verify = "route_postcondition_failed";
  TransactionResult result = Execute(ctx_, {Step("a"), b});
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.error.error().Text(), "verify b: route_postcondition_failed");
  EXPECT_EQ(
      result.report,
      (TransactionReport{.Phase = "rolled_back", .Applied = {"a", "b"}, .RolledBack = {"b", "a"}}));
}

TEST_F(TransactionTest, CancelledCallerStillGetsABoundedRollback) {
  ScopedContext caller = WithCancel(ctx_);
  auto a = Step("a"), b = Step("b");
  // The cancellation comes during a's Apply, which still succeeds, as does its Verify. The check
  // ahead of b is the first to notice, so the error is the bare context error without a step name.
  a->on_apply = [&caller] { caller.cancel.Cancel(); };
  TransactionResult result = Execute(caller.ctx, {a, b});
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.error.error().Text(), "context canceled");
  EXPECT_EQ(result.report,
            (TransactionReport{.Phase = "rolled_back", .Applied = {"a"}, .RolledBack = {"a"}}));
  // Tests whether the optional was set at all: it is empty because b's Rollback was never called.
  // For a, the value must be present and false.
  EXPECT_FALSE(b->rollback_done);
  // The rollback ran under a live context of its own with the rollback deadline.
  EXPECT_EQ(a->rollback_done, false);
  // Without a deadline there would be no value to read, so this must hold before the comparisons
  // below.
  ASSERT_TRUE(a->rollback_remaining);
  EXPECT_LE(*a->rollback_remaining, kRollbackTimeout);
  // Allows ten of the fifteen seconds to pass, so that a slow machine does not fail the test.
  EXPECT_GT(*a->rollback_remaining, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vantora::networkhost::routes
