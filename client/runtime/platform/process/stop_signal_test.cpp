/*
 * Checks stop signals mostly in child processes, because an unhandled event ends the process that
 * receives it. The tests start a child in a named mode, signal it and judge it by its output and
 * exit state. The one-watch rule is checked in the test process itself, where no signal is sent.
 */
#include "client/runtime/platform/process/stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/process/spawn.h"
#include "testing/process/process_test_support.h"

namespace vantora::platform {
namespace {

using testing::ChildOptions;

// Returns only after the child's "ready" line, so that the signal is not sent while the child is
// still starting.
Child StartWatcher(const char* mode) {
  auto options = ChildOptions({mode});
  options.stdout_spec.mode = OutputMode::kPipe;
  auto child = Spawn(Context::Background(), options);
  EXPECT_TRUE(child);
  EXPECT_EQ(testing::ReadLine(child->StdoutHandle()), "ready");
  return std::move(*child);
}

TEST(StopSignalTest, EachStopSignalReachesTheHandlerAsItsEvent) {
  struct Case {
    int signal;
    const char* line;
  };
  for (const Case& c :
       {Case{SIGINT, "event 0"}, Case{SIGHUP, "event 2"}, Case{SIGTERM, "event 6"}}) {
    Child child = StartWatcher("stop-signal");
    ASSERT_TRUE(child.Signal(c.signal));
    EXPECT_EQ(testing::ReadLine(child.StdoutHandle()), c.line);
    auto exit = Wait(child, Context::Background());
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->exit_code, 0);
  }
}

TEST(StopSignalTest, AnUnhandledEventTakesTheDefaultAction) {
  Child child = StartWatcher("stop-signal-unhandled");
  ASSERT_TRUE(child.Signal(SIGTERM));
  auto exit = Wait(child, Context::Background());
  ASSERT_TRUE(exit);
  // A death by signal shows as exit code -1, with the signal number in its own field.
  EXPECT_EQ(exit->exit_code, -1);
  EXPECT_EQ(exit->signal, SIGTERM);
}

TEST(StopSignalTest, OneWatchAtATime) {
  auto first = OnStopSignal([](StopEvent) { return true; });
  ASSERT_TRUE(first);
  auto second = OnStopSignal([](StopEvent) { return true; });
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().HasWinCode(win::kErrorAccessDenied));
  { StopSignalWatch gone = std::move(*first); }
  // `gone` took the state over from `first` and released it at the end of its block.
  EXPECT_TRUE(OnStopSignal([](StopEvent) { return true; }));
}

}  // namespace
}  // namespace vantora::platform
