/*
 * Checks the marker search, the output cap, the JSON text and the phase limits without starting a
 * process. The budget tests run on a manual clock, so time passes only through Advance and no test
 * really waits. Most of them pick times at which just one of the limits can have run out, which
 * shows which timer ended the context.
 */
#include "client/runtime/engine/core/validation.h"

#include <gtest/gtest.h>

#include <string>

namespace vantora::engine {
namespace {

using std::chrono::seconds;

TEST(ValidationProgressWriterTest, FindsMarkersAcrossWritesAndIgnoringCase) {
  ValidationProgressWriter w;
  w.Write("configuration file - Test Is Succ");
  w.Write("essful\nInitial Configuration complete");
  // Pushes the earlier text out of the 160-byte tail, so the flags checked below must have
  // survived from the first two writes.
  w.Write(std::string(500, 'x'));
  w.Write("geosite.MMDB");
  ValidationProgress p = w.Snapshot(true);
  EXPECT_TRUE(p.TestSuccessful);
  EXPECT_TRUE(p.ConfigurationStarted);
  EXPECT_TRUE(p.ConfigurationComplete);
  EXPECT_TRUE(p.MMDBReferenced);
  EXPECT_FALSE(p.DownloadReferenced);
  EXPECT_TRUE(p.Exited);
  EXPECT_FALSE(p.Overflow);
}

TEST(ValidationProgressWriterTest, LooksAtTheFirst32KiBOnly) {
  ValidationProgressWriter w;
  w.Write(std::string(30000, 'a'));
  // Only 2768 of these bytes fit under the cap, so the word at position 70000 is not searched; the
  // next write finds no room at all.
  w.Write(std::string(70000, 'b') + "download");
  w.Write("download");
  ValidationProgress p = w.Snapshot(false);
  EXPECT_EQ(p.CapturedBytes, 32768);
  EXPECT_TRUE(p.Overflow);
  EXPECT_FALSE(p.DownloadReferenced);  // it came after the cap
}

TEST(ValidationProgressTest, JsonNamesAndOmittedStage) {
  ValidationProgress p;
  p.StdinEOF = true;
  std::string json = ValidationProgressJson(p);
  EXPECT_EQ(json.find("\"stage\""), std::string::npos);
  EXPECT_NE(json.find("\"stdinEOF\":true"), std::string::npos);
  p.Stage = "wait";
  // Also pins the member order: stage comes directly after stdinEOF.
  EXPECT_NE(ValidationProgressJson(p).find("\"stdinEOF\":true,\"stage\":\"wait\""),
            std::string::npos);
}

TEST(ValidationTimeoutErrorTest, TextFollowsTheCause) {
  EXPECT_EQ(ValidationTimeoutError(CanceledError()).Text(), "engine_validation_canceled");
  EXPECT_EQ(ValidationTimeoutError(Error::Wrap("stop: ", CanceledError())).Text(),
            "engine_validation_canceled");
  EXPECT_EQ(ValidationTimeoutError(DeadlineExceededError()).Text(),
            "engine_validation_deadline_exceeded");
  EXPECT_EQ(ValidationTimeoutError(std::nullopt).Text(), "engine_validation_deadline_exceeded");
}

class ValidationBudgetTest : public ::testing::Test {
 protected:
  // Declared before caller_, which is built from it.
  ManualClock clock_;
  Context caller_ = Context::Background(clock_);
};

TEST_F(ValidationBudgetTest, CreationLongerThanItsLimitExpires) {
  ValidationBudget b(caller_, kNativeValidationLimits);
  b.BeginCreation();
  clock_.Advance(seconds(29));
  EXPECT_FALSE(b.ctx().Done());
  // 31 s is past the creation limit of 30 s but short of the total of 40 s, so the phase timer is
  // what ended the context.
  clock_.Advance(seconds(2));
  EXPECT_TRUE(b.ctx().Done());
  EXPECT_TRUE(b.ctx().Cause()->Is(kContextDeadlineExceeded));
  EXPECT_EQ(b.Phase(), 3);
  b.BeginExecution();  // too late: nothing moves on
  EXPECT_EQ(b.Phase(), 3);
}

TEST_F(ValidationBudgetTest, ExecutionHasItsOwnLimitAfterCreation) {
  ValidationBudget b(caller_, kNativeValidationLimits);
  b.BeginCreation();
  clock_.Advance(seconds(25));
  b.BeginExecution();
  EXPECT_EQ(b.Phase(), 2);
  clock_.Advance(seconds(9));  // 34 s in all: the creation timer no longer counts
  EXPECT_FALSE(b.ctx().Done());
  // 36 s in all: execution began at 25 s and its 10 s ran out at 35 s, before the total of 40 s.
  clock_.Advance(seconds(2));
  EXPECT_TRUE(b.ctx().Done());
  EXPECT_EQ(ValidationTimeoutError(b.ctx().Cause()).Text(), "engine_validation_deadline_exceeded");
}

TEST_F(ValidationBudgetTest, TheTotalLimitHoldsAcrossPhases) {
  // Execution could last from 20 s to 50 s here, so at 41 s only the total of 40 s can have ended
  // the context.
  ValidationBudget b(caller_, {seconds(40), seconds(30), seconds(30)});
  b.BeginCreation();
  clock_.Advance(seconds(20));
  b.BeginExecution();
  clock_.Advance(seconds(21));
  EXPECT_TRUE(b.ctx().Done());
  EXPECT_EQ(ValidationTimeoutError(b.ctx().Cause()).Text(), "engine_validation_deadline_exceeded");
}

TEST_F(ValidationBudgetTest, ALateTimerOfAFinishedPhaseDoesNothing) {
  ValidationBudget b(caller_, kNativeValidationLimits);
  b.BeginCreation();
  b.BeginExecution();
  // Plays a creation timer that fires after execution began: phase 1 no longer matches, so nothing
  // is cancelled.
  b.Expire(1);
  EXPECT_EQ(b.Phase(), 2);
  EXPECT_FALSE(b.ctx().Done());
  b.Close();
  EXPECT_EQ(b.Phase(), 3);
  EXPECT_EQ(ValidationTimeoutError(b.ctx().Cause()).Text(), "engine_validation_canceled");
  // Close leaves neither the execution timer nor the one behind the total deadline.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(ValidationBudgetTest, CallerCancellationReadsAsCanceled) {
  auto scoped = WithCancel(caller_);
  ValidationBudget b(scoped.ctx, kNativeValidationLimits);
  b.BeginCreation();
  scoped.cancel.Cancel();
  // The caller's cancellation reaches the budget through the total layer and keeps its cause.
  EXPECT_TRUE(b.ctx().Done());
  EXPECT_EQ(ValidationTimeoutError(b.ctx().Cause()).Text(), "engine_validation_canceled");
}

}  // namespace
}  // namespace vantora::engine
