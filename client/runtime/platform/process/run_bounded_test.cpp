/*
 * Runs real child processes through RunBounded and checks the result it hands back: captured
 * output, exit code, timeout flag and truncation flags. Each test builds its child with
 * ChildOptions, whose words select the child's behaviour. A timeout still yields a result, while a
 * cancelled context yields an error. Elapsed-time limits sit well away from the run's own timeout,
 * so they show which event ended the run.
 */
#include "client/runtime/platform/process/run_bounded.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "testing/process/process_test_support.h"

namespace vantora::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ChildOptions;

pid_t GrandchildPid(const std::string& out) {
  auto at = out.find("grandchild ");
  // The 11 skips "grandchild " with its space, so "grandchild 42" gives 42. Callers must reject 0,
  // because kill(0, ...) would signal the test's own process group.
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 11);
}

TEST(RunBoundedTest, CollectsOutputAndExitCode) {
  auto run = RunBounded(Context::Background(), ChildOptions({"print", "5", "3"}), seconds(10));
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->stdout_text, "ooooo");
  EXPECT_EQ(run->stderr_text, "eee");
  EXPECT_EQ(run->exit.exit_code, 0);
  EXPECT_FALSE(run->timed_out);

  // A non-zero exit is still a successful run; only exit_code tells it apart.
  auto failing = RunBounded(Context::Background(), ChildOptions({"exit", "3"}), seconds(10));
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->exit.exit_code, 3);
}

TEST(RunBoundedTest, TimeoutKillsTheChildAndTheGroupItLeads) {
  auto options = ChildOptions({"spawn-grandchild"});
  options.new_process_group = true;
  auto started = std::chrono::steady_clock::now();
  auto run = RunBounded(Context::Background(), options, milliseconds(300));
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(5));
  EXPECT_TRUE(run->timed_out);
  // -1 marks a child ended by a signal rather than by its own exit.
  EXPECT_EQ(run->exit.exit_code, -1);
  pid_t grandchild = GrandchildPid(run->stdout_text);
  ASSERT_GT(grandchild, 0) << run->stdout_text;
  // The grandchild held the output pipe open; it went with the group.
  EXPECT_TRUE(testing::Eventually([&] { return !testing::StartTicksOf(grandchild); }));
}

TEST(RunBoundedTest, ReturnsWhenTheChildExitsEvenIfAGrandchildKeepsTheOutputOpen) {
  auto started = std::chrono::steady_clock::now();
  auto run =
      RunBounded(Context::Background(), ChildOptions({"spawn-grandchild", "exit"}), seconds(20));
  ASSERT_TRUE(run);
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit.exit_code, 0);
  pid_t grandchild = GrandchildPid(run->stdout_text);
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

TEST(RunBoundedTest, OutputBeyondTheCapIsDroppedWithoutBlockingTheChild) {
  // The child writes far more than a default 64 KiB Linux pipe holds, so it could not exit with 0
  // if reading stopped at the cap.
  OutputCaps caps{1000, 10};
  auto run = RunBounded(Context::Background(), ChildOptions({"print", "500000", "200000"}),
                        seconds(20), caps);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit.exit_code, 0);
  EXPECT_EQ(run->stdout_text, std::string(1000, 'o'));
  EXPECT_EQ(run->stderr_text, std::string(10, 'e'));
  EXPECT_TRUE(run->stdout_truncated);
  EXPECT_TRUE(run->stderr_truncated);
}

TEST(RunBoundedTest, CancelledContextKillsTheChildAndReportsTheCancel) {
  // Declared before the thread that refers to it, so the jthread joins before the scope goes, even
  // when an assertion returns early.
  auto scope = WithCancel(Context::Background());
  // Cancels once the child exists.
  std::jthread canceller([&] {
    testing::Eventually([] { return !testing::ChildrenOfThisProcess().empty(); });
    scope.cancel.Cancel();
  });
  auto run = RunBounded(scope.ctx, ChildOptions({"sleep-forever"}), seconds(30));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), "context canceled");
}

}  // namespace
}  // namespace vantora::platform
