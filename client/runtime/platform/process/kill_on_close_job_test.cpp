// The kill-on-close job is joined by a "host" child (joining it here would change this test
// program for good); the tests kill that host and watch its descendants.
#include "client/runtime/platform/process/kill_on_close_job.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "client/runtime/platform/process/proc_stat_linux.h"
#include "client/runtime/platform/process/spawn.h"
#include "testing/process/process_test_support.h"

namespace vantora::platform {
namespace {

using std::chrono::milliseconds;
using testing::ChildOptions;

struct Started {
  Started() = default;
  Started(Started&&) = default;
  // A failing test must not leave descendants behind (they hold this program's streams).
  ~Started() {
    for (auto [pid, start] : {std::pair{child, child_start}, {grandchild, grandchild_start}}) {
      if (pid > 0 && !testing::ProcessEnded(pid, start)) ::kill(pid, SIGKILL);
    }
  }

  Child host;
  pid_t child = 0;
  uint64_t child_start = 0;
  pid_t grandchild = 0;
  uint64_t grandchild_start = 0;
};

pid_t ValueAfter(const std::optional<std::string>& line, const std::string& key) {
  if (!line || !line->starts_with(key + " ")) return 0;
  return std::atoi(line->c_str() + key.size() + 1);
}

// Starts a host that joins a job and starts "spawn-grandchild <args>"; returns the pids.
Started StartHost(std::vector<std::string> grandchild_args) {
  std::vector<std::string> args = {"host"};
  args.insert(args.end(), grandchild_args.begin(), grandchild_args.end());
  auto options = ChildOptions(args);
  options.new_process_group = true;
  options.stdin_mode = StdinMode::kPipe;
  options.stdout_spec.mode = OutputMode::kPipe;
  auto host = Spawn(Context::Background(), options);
  EXPECT_TRUE(host);
  Started s;
  s.host = std::move(*host);
  s.child = ValueAfter(testing::ReadLine(s.host.StdoutHandle()), "child");
  s.grandchild = ValueAfter(testing::ReadLine(s.host.StdoutHandle()), "grandchild");
  EXPECT_GT(s.child, 0);
  EXPECT_GT(s.grandchild, 0);
  s.child_start = testing::StartTicksOf(s.child).value_or(0);
  s.grandchild_start = testing::StartTicksOf(s.grandchild).value_or(0);
  EXPECT_NE(s.grandchild_start, 0u);
  return s;
}

// Every way a grandchild can sit: in the child's group, in a session of its own under a live
// parent, or orphaned (adopted by the host) with or without a session of its own.
class KillOnCloseJobTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(KillOnCloseJobTest, ChildAndGrandchildDieWithinASecondOfASigkillOfTheHost) {
  Started s = StartHost(GetParam());
  ASSERT_TRUE(s.host.Signal(SIGKILL));
  auto killed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return testing::ProcessEnded(s.child, s.child_start) &&
               testing::ProcessEnded(s.grandchild, s.grandchild_start);
      },
      milliseconds(1000)));
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, milliseconds(1000));
  ASSERT_TRUE(Wait(s.host, Context::Background()));
}

INSTANTIATE_TEST_SUITE_P(GrandchildPlaces, KillOnCloseJobTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"setsid"},
                                           std::vector<std::string>{"exit"},
                                           std::vector<std::string>{"setsid", "exit"}));

TEST(KillOnCloseJobExitTest, AnOrdinaryExitOfTheHostEndsItsDescendantsToo) {
  Started s = StartHost({});
  s.host.CloseStdin();  // the host returns from main
  auto exit = Wait(s.host, Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_TRUE(testing::Eventually([&] {
    return testing::ProcessEnded(s.child, s.child_start) &&
           testing::ProcessEnded(s.grandchild, s.grandchild_start);
  }));
}

TEST(KillOnCloseJobBreakawayTest, ABreakawayChildOutlivesTheHost) {
  auto options = ChildOptions({"host-breakaway"});
  options.new_process_group = true;
  options.stdin_mode = StdinMode::kPipe;
  options.stdout_spec.mode = OutputMode::kPipe;
  auto host = Spawn(Context::Background(), options);
  ASSERT_TRUE(host);
  pid_t keeper = ValueAfter(testing::ReadLine(host->StdoutHandle()), "keeper");
  pid_t contained = ValueAfter(testing::ReadLine(host->StdoutHandle()), "contained");
  pid_t away = ValueAfter(testing::ReadLine(host->StdoutHandle()), "breakaway");
  ASSERT_GT(keeper, 0);
  ASSERT_GT(contained, 0);
  ASSERT_GT(away, 0);
  uint64_t keeper_start = testing::StartTicksOf(keeper).value_or(0);
  uint64_t contained_start = testing::StartTicksOf(contained).value_or(0);
  uint64_t away_start = testing::StartTicksOf(away).value_or(0);

  ASSERT_TRUE(host->Signal(SIGKILL));
  ASSERT_TRUE(
      testing::Eventually([&] { return testing::ProcessEnded(contained, contained_start); }));
  // The keeper stops and kills its whole job before it exits; once it is gone the verdict is
  // final: a member would be dead or at least stopped.
  ASSERT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(keeper, keeper_start); }));
  ProcStat st;
  ASSERT_EQ(ReadProcStat(away, &st), 0);
  EXPECT_EQ(st.start_ticks, away_start);
  EXPECT_FALSE(st.Exited());
  EXPECT_NE(st.state, 'T');  // stopped: the keeper took it for a member
  ::kill(away, SIGKILL);
  ASSERT_TRUE(Wait(*host, Context::Background()));
}

TEST(KillOnCloseJobBreakawayTest, BreakawayIsRefusedWhenTheJobForbidsIt) {
  auto options = ChildOptions({"host-breakaway-denied"});
  options.stdin_mode = StdinMode::kPipe;
  options.stdout_spec.mode = OutputMode::kPipe;
  auto host = Spawn(Context::Background(), options);
  ASSERT_TRUE(host);
  EXPECT_TRUE(testing::ReadLine(host->StdoutHandle())->starts_with("keeper "));
  EXPECT_TRUE(testing::ReadLine(host->StdoutHandle())->starts_with("contained "));
  auto line = testing::ReadLine(host->StdoutHandle());
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("breakaway from the job is not allowed"), std::string::npos) << *line;
  host->CloseStdin();
  ASSERT_TRUE(Wait(*host, Context::Background()));
}

}  // namespace
}  // namespace vantora::platform
