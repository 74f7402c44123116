#include "client/runtime/platform/process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/base/fault_points.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/process/proc_stat_linux.h"
#include "testing/identity/identity_test_support.h"
#include "testing/process/process_test_support.h"
#include "testing/support/eventually.h"

namespace vantora::platform {
namespace {

using testing::ChildOptions;
using testing::ReadAll;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs the child with standard output piped and returns what it printed and its exit.
std::pair<std::string, ExitInfo> RunForOutput(SpawnOptions options) {
  options.stdout_spec.mode = OutputMode::kPipe;
  auto child = Spawn(Context::Background(), std::move(options));
  EXPECT_TRUE(child) << (child ? "" : child.error().Text());
  if (!child) return {};
  std::string out = ReadAll(child->StdoutHandle());
  auto exit = Wait(*child, Context::Background());
  EXPECT_TRUE(exit);
  return {out, exit ? *exit : ExitInfo{}};
}

TEST(SpawnTest, ChildSeesExactlyTheEnvironmentItWasGiven) {
  std::vector<std::string> env = {"SystemRoot=C:\\Windows", "WINDIR=C:\\Windows",
                                  "TEMP=C:\\Windows\\TEMP", "TMP=C:\\Windows\\TEMP"};
  auto options = ChildOptions({"env"});
  options.environment = env;
  auto [out, exit] = RunForOutput(options);
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_EQ(Lines(out), env);
}

TEST(SpawnTest, InheritedEnvironmentTakesOverridesAndRemovals) {
  ::setenv("VANTORA_SPAWN_KEEP", "kept", 1);
  ::setenv("VANTORA_SPAWN_CHANGE", "old", 1);
  ::setenv("VANTORA_SPAWN_DROP", "dropped", 1);
  auto options = ChildOptions({"env"});
  options.environment_overrides = {{"VANTORA_SPAWN_CHANGE", "new value"},
                                   {"VANTORA_SPAWN_DROP", std::nullopt},
                                   {"VANTORA_SPAWN_ADD", ""}};
  auto [out, exit] = RunForOutput(options);
  std::set<std::string> lines;
  for (auto& l : Lines(out)) lines.insert(l);
  EXPECT_TRUE(lines.contains("VANTORA_SPAWN_KEEP=kept"));
  EXPECT_TRUE(lines.contains("VANTORA_SPAWN_CHANGE=new value"));
  EXPECT_FALSE(lines.contains("VANTORA_SPAWN_CHANGE=old"));
  EXPECT_FALSE(lines.contains("VANTORA_SPAWN_DROP=dropped"));
  EXPECT_TRUE(lines.contains("VANTORA_SPAWN_ADD="));
  ::unsetenv("VANTORA_SPAWN_KEEP");
  ::unsetenv("VANTORA_SPAWN_CHANGE");
  ::unsetenv("VANTORA_SPAWN_DROP");
}

TEST(SpawnTest, ArgumentsArriveExactlyAsGiven) {
  std::vector<std::vector<std::string>> cases = {
      {"plain", "two words", "", "\"quoted\"", "'single'", "back\\slash\\", "tab\there"},
      {"", "", ""},
      {"$HOME", "`id`", "*", "a;b|c&d", "--print-argv=not-the-flag", "ünïcødé"},
  };
  for (const auto& args : cases) {
    SpawnOptions options;
    options.exe = testing::TestChildPath();
    // argv[0] is the caller's choice too.
    options.argv = {"custom name"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.argv.push_back("--print-argv");
    auto [out, exit] = RunForOutput(options);
    std::string expected;
    for (const std::string& a : options.argv) expected += std::to_string(a.size()) + ":" + a + "\n";
    EXPECT_EQ(out, expected);
  }
}

TEST(SpawnTest, WaitReportsExitCodesAndCpuTime) {
  auto [out, exit] = RunForOutput(ChildOptions({"exit", "7"}));
  EXPECT_EQ(exit.exit_code, 7);
  EXPECT_EQ(exit.signal, 0);

  auto spin = RunForOutput(ChildOptions({"spin", "300"}));
  EXPECT_EQ(spin.second.exit_code, 0);
  EXPECT_GE(spin.second.user_time + spin.second.kernel_time, std::chrono::milliseconds(250));

  auto child = Spawn(Context::Background(), ChildOptions({"sleep-forever"}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->Terminate());
  auto killed = Wait(*child, Context::Background());
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, -1);
  EXPECT_EQ(killed->signal, SIGKILL);
  // Waiting again gives the same answer; terminating a reaped child is harmless.
  auto again = Wait(*child, Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exit_code, -1);
  EXPECT_TRUE(child->Terminate());
}

// A check that never waits: nothing while the child runs, its exit once it has ended, and an
// ended context is no way to ask (it wins over an exit that is there).
TEST(SpawnTest, TryWaitReapsOnlyAChildThatHasEnded) {
  auto child = Spawn(Context::Background(), ChildOptions({"sleep-forever"}));
  ASSERT_TRUE(child);
  Result<std::optional<ExitInfo>> running = TryWait(*child);
  ASSERT_TRUE(running) << running.error().Text();
  EXPECT_FALSE(*running);
  ASSERT_TRUE(child->Terminate());
  std::optional<ExitInfo> exit;
  ASSERT_TRUE(vantora::testing::Eventually([&] {
    ScopedContext ended = WithCancel(Context::Background());
    ended.cancel.Cancel();
    EXPECT_FALSE(Wait(*child, ended.ctx));
    Result<std::optional<ExitInfo>> now = TryWait(*child);
    if (now && *now) exit = *now;
    return exit.has_value();
  }));
  EXPECT_EQ(exit->signal, SIGKILL);
  Result<ExitInfo> again = Wait(*child, Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGKILL);
}

TEST(SpawnTest, StandardInputModes) {
  // Bytes larger than a pipe buffer arrive whole.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  auto options = ChildOptions({"cat"});
  options.stdin_mode = StdinMode::kBytes;
  options.stdin_bytes = big;
  EXPECT_EQ(RunForOutput(options).first, big);

  options.stdin_mode = StdinMode::kNull;
  EXPECT_EQ(RunForOutput(options).first, "");

  options.stdin_mode = StdinMode::kPipe;
  options.stdout_spec.mode = OutputMode::kPipe;
  auto child = Spawn(Context::Background(), options);
  ASSERT_TRUE(child);
  ASSERT_EQ(::write(child->StdinHandle().fd(), "hello", 5), 5);
  child->CloseStdin();
  EXPECT_EQ(ReadAll(child->StdoutHandle()), "hello");
  EXPECT_TRUE(Wait(*child, Context::Background()));
}

TEST(SpawnTest, OutputModes) {
  fs::TestTempDir dir;
  auto log = dir / "out.log";
  auto options = ChildOptions({"print", "3", "2"});
  options.stdout_spec = {OutputMode::kAppend, log};
  options.stderr_spec = {OutputMode::kMerged, {}};
  for (int i = 0; i < 2; ++i) {
    auto child = Spawn(Context::Background(), options);
    ASSERT_TRUE(child);
    ASSERT_TRUE(Wait(*child, Context::Background()));
  }
  EXPECT_EQ(fs::TestTempDir::Read(log), "oooeeoooee");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the log's place is refused, not followed.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.log");
  options.stdout_spec = {OutputMode::kAppend, dir / "link.log"};
  EXPECT_FALSE(Spawn(Context::Background(), options));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  options.stdout_spec = {OutputMode::kPipe, {}};
  options.stderr_spec = {OutputMode::kDiscard, {}};
  auto child = Spawn(Context::Background(), options);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->StderrHandle().valid());
  EXPECT_EQ(ReadAll(child->StdoutHandle()), "ooo");
  EXPECT_TRUE(Wait(*child, Context::Background()));
}

TEST(SpawnTest, WorkingFolderAndStartErrors) {
  fs::TestTempDir dir;
  auto options = ChildOptions({"cwd"});
  options.working_dir = dir.path();
  EXPECT_EQ(RunForOutput(options).first, dir.path().string() + "\n");

  struct Case {
    std::filesystem::path exe;
    std::filesystem::path cwd;
    uint32_t code;
  };
  fs::TestTempDir::Write(dir / "not-a-program", "text");
  ::chmod((dir / "not-a-program").c_str(), 0644);
  for (const Case& c : std::vector<Case>{
           {dir / "missing", {}, 2},
           {"relative/program", {}, 87},
           {dir / "not-a-program", {}, 5},
           {testing::TestChildPath(), dir / "no-such-folder", 267},
       }) {
    SpawnOptions bad;
    bad.exe = c.exe;
    bad.working_dir = c.cwd;
    auto child = Spawn(Context::Background(), bad);
    ASSERT_FALSE(child) << c.exe;
    EXPECT_TRUE(child.error().HasWinCode(c.code)) << c.exe << ": " << child.error().Text();
  }
}

TEST(SpawnTest, OnlyStandardStreamsAndTheInheritedDescriptorReachTheChild) {
  fs::TestTempDir dir;
  int kept = ::open((dir / "kept").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int other = ::open((dir / "other").c_str(), O_RDWR | O_CREAT, 0600);  // not close-on-exec
  ASSERT_GE(kept, 3);
  auto options = ChildOptions({"fds"});
  auto [plain, exit1] = RunForOutput(options);
  EXPECT_EQ(Lines(plain), (std::vector<std::string>{"0", "1", "2"}));

  options.inherited_handle = HandleRef(kept);
  auto [with_fd, exit2] = RunForOutput(options);
  EXPECT_EQ(Lines(with_fd), (std::vector<std::string>{"0", "1", "2", std::to_string(kept)}));
  // The descriptor stays close-on-exec here.
  EXPECT_EQ(::fcntl(kept, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  options.inherited_handle = HandleRef(1);
  EXPECT_TRUE(
      Spawn(Context::Background(), options).error().HasWinCode(win::kErrorInvalidParameter));
  ::close(kept);
  ::close(other);
}

TEST(SpawnTest, SuspendedChildRunsNoProgramCodeUntilResumed) {
  auto options = ChildOptions({"exit", "5"});
  options.suspended = true;
  auto child = Spawn(Context::Background(), options);
  ASSERT_TRUE(child);
  // Still the forked image of this test program, not the child program.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child->Pid()) + "/exe"),
            std::filesystem::read_symlink("/proc/self/exe"));
  auto brief = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto waited = Wait(*child, brief.ctx);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "context deadline exceeded");

  auto previous = child->Resume();
  ASSERT_TRUE(previous);
  EXPECT_EQ(*previous, 1);
  auto exit = Wait(*child, Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 5);
  EXPECT_EQ(*child->Resume(), 0);
}

TEST(SpawnTest, SuspendedChildReportsAnExecFailureOnResume) {
  fs::TestTempDir dir;
  // Executable by mode, but no program format the kernel knows.
  fs::TestTempDir::Write(dir / "garbage", std::string(64, '\x01'));
  ::chmod((dir / "garbage").c_str(), 0755);
  SpawnOptions options;
  options.exe = dir / "garbage";
  options.suspended = true;
  auto child = Spawn(Context::Background(), options);
  ASSERT_TRUE(child);
  auto resumed = child->Resume();
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().HasWinCode(win::kErrorBadExeFormat)) << resumed.error().Text();
}

// The lines of a "start-state" child, by their names, blanks taken out of the values; a
// suspended child is resumed first.
std::map<std::string, std::string> StartState(SpawnOptions options) {
  options.argv = {options.exe.string(), "start-state"};
  options.stdout_spec.mode = OutputMode::kPipe;
  std::map<std::string, std::string> out;
  auto child = Spawn(Context::Background(), options);
  EXPECT_TRUE(child) << (child ? "" : child.error().Text());
  if (!child) return out;
  if (options.suspended) {
    EXPECT_TRUE(child->Resume());
  }
  for (const std::string& line : Lines(ReadAll(child->StdoutHandle()))) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    std::erase_if(value, [](char c) { return c == '\t' || c == ' '; });
    out[line.substr(0, colon)] = value;
  }
  EXPECT_TRUE(Wait(*child, Context::Background()));
  return out;
}

TEST(SpawnTest, AChildStartsWithDefaultSignalsWhateverThisProcessHolds) {
  // Ignored and blocked signals would survive the exec; handlers of this process must not run in
  // the child before it resets them.
  struct sigaction ignore {}, handle {}, old_pipe {}, old_usr1 {};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &handle, &old_usr1), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  for (bool suspended : {false, true}) {
    SpawnOptions options;
    options.exe = testing::TestChildPath();
    options.suspended = suspended;
    std::map<std::string, std::string> state = StartState(options);
    EXPECT_EQ(state["SigBlk"], "0000000000000000") << "suspended " << suspended;
    EXPECT_EQ(state["SigIgn"], "0000000000000000") << "suspended " << suspended;
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(SpawnTest, AChildStartedAsAnAccountTakesOnlyThatAccountAndLeavesThisProcessAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a child as another account needs root";
  Result<testing::Account> account = testing::EnsureTestAccount();
  ASSERT_TRUE(account) << account.error().Text();
  SpawnOptions options;
  options.exe = testing::TestChildPath();
  options.run_as = SidForUid(account->uid);
  std::map<std::string, std::string> state = StartState(options);
  const std::string uid = std::to_string(account->uid);
  EXPECT_EQ(state["Uid"], uid + uid + uid + uid);
  EXPECT_EQ(state["Groups"], "");
  // The account changed in the child alone: every thread of this process is still root.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getuid(), 0u);
}

TEST(SpawnTest, ContextEndKillsABoundChild) {
  auto scope = WithCancel(Context::Background());
  auto options = ChildOptions({"sleep-forever"});
  options.kill_on_context_end = true;
  auto child = Spawn(scope.ctx, options);
  ASSERT_TRUE(child);
  scope.cancel.Cancel();
  auto budget = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto exit = Wait(*child, budget.ctx);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->exit_code, -1);
}

TEST(SpawnTest, UnboundChildOutlivesTheContextOfItsWait) {
  auto child = Spawn(Context::Background(), ChildOptions({"sleep-forever"}));
  ASSERT_TRUE(child);
  auto brief = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_FALSE(Wait(*child, brief.ctx));
  ProcStat st;
  ASSERT_EQ(ReadProcStat(child->Pid(), &st), 0);
  EXPECT_FALSE(st.Exited());
  ASSERT_TRUE(child->Terminate());
  EXPECT_TRUE(Wait(*child, Context::Background()));
}

TEST(SpawnTest, NewProcessGroupLeadsItsOwnSession) {
  auto options = ChildOptions({"ids"});
  options.new_process_group = true;
  auto [out, exit] = RunForOutput(options);
  std::istringstream in(out);
  long pid = 0, pgid = 0, sid = 0;
  in >> pid >> pgid >> sid;
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(sid, pid);

  auto same = RunForOutput(ChildOptions({"ids"}));
  std::istringstream in2(same.first);
  in2 >> pid >> pgid >> sid;
  EXPECT_EQ(pgid, ::getpgrp());
}

TEST(SpawnTest, ADroppedChildIsReapedLater) {
  pid_t pid;
  uint64_t start;
  {
    auto child = Spawn(Context::Background(), ChildOptions({"exit", "0"}));
    ASSERT_TRUE(child);
    pid = child->Pid();
    start = child->StartTicks();
  }
  // Exited but unreaped, it stays a zombie until the next Spawn or Wait reaps it.
  ASSERT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(pid, start); }));
  auto other = Spawn(Context::Background(), ChildOptions({"exit", "0"}));
  ASSERT_TRUE(other);
  ASSERT_TRUE(Wait(*other, Context::Background()));
  ProcStat st;
  EXPECT_TRUE(ReadProcStat(pid, &st) != 0 || st.start_ticks != start);
}

TEST(SpawnTest, InjectedSpawnFailureStartsNothing) {
  testing::ScopedMachineRoot root;
  ASSERT_TRUE(AddFaultRule(FailRule("process.spawn", 5)));
  auto failed = Spawn(Context::Background(), ChildOptions({"exit", "0"}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().HasWinCode(win::kErrorAccessDenied));
  EXPECT_TRUE(testing::ChildrenOfThisProcess().empty());
  // The rule fired once; the next start goes through.
  auto started = Spawn(Context::Background(), ChildOptions({"exit", "0"}));
  ASSERT_TRUE(started);
  EXPECT_TRUE(Wait(*started, Context::Background()));
}

TEST(SpawnTest, SpawnPassesItsFaultPointThroughTheTable) {
  // No machine rules at all: a replaced table alone decides, so the spawn reaches its fault
  // point through the table and nothing else.
  std::vector<std::string> seen;
  ScopedFaultPointsOverride table(
      {.check = [&](const Context* ctx, std::string_view op, std::string_view subject) -> Status {
        seen.push_back(std::string(op) + (ctx != nullptr ? " ctx " : " ") + std::string(subject));
        return Error::Win(1450, "injected by the table");
      }});
  SpawnOptions options = ChildOptions({"exit", "0"});
  const std::string exe = options.exe.string();
  auto failed = Spawn(Context::Background(), std::move(options));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().HasWinCode(1450));
  EXPECT_EQ(seen, std::vector<std::string>{"process.spawn ctx " + exe});
  EXPECT_TRUE(testing::ChildrenOfThisProcess().empty());
}

TEST(SpawnTest, RefusesAnEndedContext) {
  auto scope = WithCancel(Context::Background());
  scope.cancel.Cancel();
  auto child = Spawn(scope.ctx, ChildOptions({"exit", "0"}));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().Text(), "context canceled");
}

}  // namespace
}  // namespace vantora::platform
