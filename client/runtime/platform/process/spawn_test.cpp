/*
 * Exercises process starting from the outside: a test fills a SpawnOptions, calls Spawn, and
 * judges the outcome by what a small helper program prints, by how it exits, and by what /proc
 * says about it. ChildOptions names what the helper is to do, and RunForOutput and StartState wrap
 * the usual path of spawn, read the pipe to its end, then wait. The rest of the tests hold the
 * Child themselves to check suspension, termination, contexts and leftovers. Several tests change
 * state of the whole process, such as signal handlers, the signal mask, environment variables or
 * the dumpable flag, and put it back before they end. Others count this process's children or
 * descriptors, so a child left unreaped by one test can fail another.
 */
#include "client/runtime/platform/process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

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

// Splits on newlines and drops them, so "a\nb\n" gives {"a", "b"} with no empty last entry, and
// empty text gives an empty list. A blank line in the middle is kept as "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs the child with standard output piped and returns what it printed and its exit.
std::pair<std::string, ExitInfo> RunForOutput(SpawnOptions options) {
  // Replaces whatever output mode the caller set; the options came by value, so the caller's own
  // copy is untouched and can be used again.
  options.stdout_spec.mode = OutputMode::kPipe;
  auto child = Spawn(Context::Background(), std::move(options));
  EXPECT_TRUE(child) << (child ? "" : child.error().Text());
  // EXPECT does not stop the test, so a failed start hands back an empty string and a default
  // ExitInfo, and the caller's own checks still run.
  if (!child) return {};
  // Reads to the end before waiting: a child whose output fills the pipe blocks until someone
  // reads, so waiting first could hang both sides.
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
  // Compared as an ordered list, so an added, lost or reordered variable fails the test, not just
  // a wrong value.
  EXPECT_EQ(Lines(out), env);
}

TEST(SpawnTest, InheritedEnvironmentTakesOverridesAndRemovals) {
  ::setenv("VANTORA_SPAWN_KEEP", "kept", 1);
  ::setenv("VANTORA_SPAWN_CHANGE", "old", 1);
  ::setenv("VANTORA_SPAWN_DROP", "dropped", 1);
  auto options = ChildOptions({"env"});
  // A value replaces the inherited one and nullopt removes the variable, while an empty string is
  // still a value: the child must show "VANTORA_SPAWN_ADD=" rather than lack the line.
  options.environment_overrides = {{"VANTORA_SPAWN_CHANGE", "new value"},
                                   {"VANTORA_SPAWN_DROP", std::nullopt},
                                   {"VANTORA_SPAWN_ADD", ""}};
  auto [out, exit] = RunForOutput(options);
  // A set, because the child also inherits the rest of this process's environment, whose content
  // and order the test cannot know.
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
    // Put last, after the arguments under test, and expected back in the output like the others.
    // The case holding "--print-argv=not-the-flag" must come through as plain data.
    options.argv.push_back("--print-argv");
    auto [out, exit] = RunForOutput(options);
    std::string expected;
    // The byte count in front makes empty arguments and odd characters visible: "two words" is
    // expected as "9:two words", "" as "0:", and "ünïcødé" as 11 bytes, since four of its seven
    // letters take two bytes in UTF-8.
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
  // User and kernel time are added because how the work splits between them is not fixed, and the
  // bound stays below the 300 given to the child to leave slack in the accounting.
  EXPECT_GE(spin.second.user_time + spin.second.kernel_time, std::chrono::milliseconds(250));

  auto child = Spawn(Context::Background(), ChildOptions({"sleep-forever"}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->Terminate());
  auto killed = Wait(*child, Context::Background());
  ASSERT_TRUE(killed);
  // Death by signal is told apart from a normal exit by the pair: exit_code is -1 and signal names
  // the killer, while the child that exited with 7 above has signal 0.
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
  // Polls, since the kill may take a moment to show. In each pass the wait on the cancelled
  // context comes before TryWait, so in the last pass it can meet an exit that is ready but not
  // yet collected, and must still fail.
  ASSERT_TRUE(vantora::testing::Eventually([&] {
    ScopedContext ended = WithCancel(Context::Background());
    ended.cancel.Cancel();
    EXPECT_FALSE(Wait(*child, ended.ctx));
    Result<std::optional<ExitInfo>> now = TryWait(*child);
    if (now && *now) exit = *now;
    return exit.has_value();
  }));
  EXPECT_EQ(exit->signal, SIGKILL);
  // TryWait has already reaped the process, so this answer must come from what the Child
  // remembers, not from the kernel.
  Result<ExitInfo> again = Wait(*child, Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGKILL);
}

TEST(SpawnTest, StandardInputModes) {
  // Bytes larger than a pipe buffer arrive whole.
  std::string big(300000, 'x');
  // Scatters letters among the x's so that a lost or swapped piece changes the text: offset 0 gets
  // 'a', 97 gets 't' (97 % 26 is 19), 194 gets 'm'.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  auto options = ChildOptions({"cat"});
  options.stdin_mode = StdinMode::kBytes;
  options.stdin_bytes = big;
  // The child echoes its input while nobody reads its output until Spawn has returned. A start
  // that first pushed all 300000 bytes down a pipe would therefore hang here.
  EXPECT_EQ(RunForOutput(options).first, big);

  // stdin_bytes is still filled from the step before; the mode alone must decide, so the child
  // sees the end of its input at once.
  options.stdin_mode = StdinMode::kNull;
  EXPECT_EQ(RunForOutput(options).first, "");

  options.stdin_mode = StdinMode::kPipe;
  options.stdout_spec.mode = OutputMode::kPipe;
  auto child = Spawn(Context::Background(), options);
  ASSERT_TRUE(child);
  ASSERT_EQ(::write(child->StdinHandle().fd(), "hello", 5), 5);
  // The child copies until its input ends, so without this close the ReadAll below would never
  // return.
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
  // One run writes three o's and then two e's. Merging sends both streams to the same file in the
  // order written, and the second run adds to the first's text instead of replacing it.
  EXPECT_EQ(fs::TestTempDir::Read(log), "oooeeoooee");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the log's place is refused, not followed.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.log");
  options.stdout_spec = {OutputMode::kAppend, dir / "link.log"};
  EXPECT_FALSE(Spawn(Context::Background(), options));
  // The link's target does not exist, so opening through the link to create the log would have
  // made it; its absence shows the link was not followed.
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
  // Failures carry Windows error numbers on this platform too: 2 for a missing program, 87 for a
  // relative path, 5 for a file without an execute bit (which stops root as well), and 267 for a
  // missing working folder. In the last case the program itself is fine, so the folder alone
  // causes the error.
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
  // Left inheritable on purpose: a plain fork and exec would pass it on, so its absence from the
  // child's list shows that the start itself keeps it out.
  int other = ::open((dir / "other").c_str(), O_RDWR | O_CREAT, 0600);  // not close-on-exec
  // The expected lists below count on this descriptor lying above the three standard streams.
  ASSERT_GE(kept, 3);
  auto options = ChildOptions({"fds"});
  auto [plain, exit1] = RunForOutput(options);
  EXPECT_EQ(Lines(plain), (std::vector<std::string>{"0", "1", "2"}));

  options.inherited_handle = HandleRef(kept);
  auto [with_fd, exit2] = RunForOutput(options);
  // The inherited descriptor must keep its number in the child, because the child is told of it by
  // number, as the private argument note further down does.
  EXPECT_EQ(Lines(with_fd), (std::vector<std::string>{"0", "1", "2", std::to_string(kept)}));
  // The descriptor stays close-on-exec here.
  EXPECT_EQ(::fcntl(kept, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // A number that belongs to a standard stream cannot be the extra descriptor as well, so the
  // start is refused.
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
  // The child would exit with 5 almost at once if it ran, so a wait that runs out its 100 ms shows
  // it is still held.
  auto brief = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto waited = Wait(*child, brief.ctx);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "context deadline exceeded");

  auto previous = child->Resume();
  ASSERT_TRUE(previous);
  // Resume returns the suspend count from before the call: 1 for a held child, then 0 once nothing
  // is held, which the last line checks even after the child has been reaped.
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
  // Starting succeeds because a suspended child has not tried its exec yet; the failure can only
  // come out of Resume. An unsuspended start of such a file fails in Spawn itself.
  ASSERT_TRUE(child);
  auto resumed = child->Resume();
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().HasWinCode(win::kErrorBadExeFormat)) << resumed.error().Text();
}

// The lines of a "start-state" child, by their names, blanks taken out of the values; a
// suspended child is resumed first.
std::map<std::string, std::string> StartState(SpawnOptions options) {
  // Overwrites any argv the caller set, so callers choose only the program and how it is started.
  options.argv = {options.exe.string(), "start-state"};
  options.stdout_spec.mode = OutputMode::kPipe;
  std::map<std::string, std::string> out;
  auto child = Spawn(Context::Background(), options);
  EXPECT_TRUE(child) << (child ? "" : child.error().Text());
  if (!child) return out;
  // Must come before the read below: a held child prints nothing and keeps its pipe open, so
  // reading first would wait for ever.
  if (options.suspended) {
    EXPECT_TRUE(child->Resume());
  }
  for (const std::string& line : Lines(ReadAll(child->StdoutHandle()))) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Removing the blanks also joins values that were separate: "Uid:\t7\t7\t7\t7" becomes "7777"
    // under "Uid". Comparisons have to be written in that joined form.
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
  // Three kinds of state are set up, one signal each: SIGPIPE ignored, SIGUSR1 handled, SIGTERM
  // blocked. The old settings are saved because they belong to the whole test process and later
  // tests.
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
    // These are hexadecimal masks with bit n-1 for signal n. A leaked SIGTERM block (signal 15)
    // would read 0000000000004000, and a leaked ignored SIGPIPE (signal 13) 0000000000001000. A
    // line missing from the child's output gives "" and fails as well.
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
  const std::string uid = std::to_string(account->uid);
  // Whether this process's memory may be dumped or traced is kept with the memory, and an account
  // change sets it to the kernel's fs.suid_dumpable: a child that changed its account in this
  // process's memory would leave it so for good. Both values are tried, so one of them differs
  // from the setting whatever it is.
  for (bool suspended : {false, true}) {
    for (int dumpable : {1, 0}) {
      ASSERT_EQ(::prctl(PR_SET_DUMPABLE, dumpable), 0);
      SpawnOptions options;
      options.exe = testing::TestChildPath();
      options.run_as = SidForUid(account->uid);
      options.suspended = suspended;
      std::map<std::string, std::string> state = StartState(options);
      // Read before the next line sets the flag back to 1, or the check would see the test's own
      // value instead of what the start left behind.
      const int after = ::prctl(PR_GET_DUMPABLE);
      ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1), 0);
      EXPECT_EQ(after, dumpable) << "suspended " << suspended;
      // The four numbers are the real, effective, saved and filesystem user ids, joined by
      // StartState; any one still at root would break the match.
      EXPECT_EQ(state["Uid"], uid + uid + uid + uid) << "suspended " << suspended;
      // An empty list means none of root's supplementary groups came along with the new account.
      EXPECT_EQ(state["Groups"], "") << "suspended " << suspended;
    }
  }
  // The account changed in the child alone: every thread of this process is still root.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getuid(), 0u);
}

// Many threads start children at once while a signal keeps interrupting each of them: children
// that run, children started as an account, suspended ones, and starts whose exec fails. Each
// start gets its own outcome, and nothing is left behind: no child, no descriptor.
TEST(SpawnTest, ConcurrentStartsUnderSignalsEachGetTheirOwnOutcome) {
  fs::TestTempDir dir;
  // Executable by mode, but no program format the kernel knows.
  fs::TestTempDir::Write(dir / "garbage", std::string(64, '\x01'));
  ::chmod((dir / "garbage").c_str(), 0755);
  const bool root = ::geteuid() == 0;
  // Stays empty without root. Setting run_as to it then asks for no account at all, so the account
  // case below becomes a plain start.
  std::optional<Sid> account;
  if (root) {
    Result<testing::Account> made = testing::EnsureTestAccount();
    ASSERT_TRUE(made) << made.error().Text();
    account = SidForUid(made->uid);
    // A program only root may run: the account's exec of it fails.
    std::filesystem::copy_file(testing::TestChildPath(), dir / "root-only");
    ::chmod((dir / "root-only").c_str(), 0700);
  }
  // Without SA_RESTART: interrupted calls fail with EINTR.
  struct sigaction handle {}, old_usr1 {};
  handle.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handle, &old_usr1), 0);
  // Listing the folder opens a descriptor that is itself counted, but it is there in both counts
  // and cancels out.
  auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto descriptors_before = descriptors();

  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  std::mutex mu;
  std::vector<std::string> problems;
  std::vector<pthread_t> workers(kThreads);
  std::atomic<int> running{kThreads};
  std::latch quiet(1);
  auto problem = [&](const std::string& text) {
    std::lock_guard lock(mu);
    problems.push_back(text);
  };
  auto work = [&](int worker) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string where = std::to_string(worker) + "/" + std::to_string(round);
      // Gives the workers different codes within a round, 30 apart: in round 5 they expect 5, 35,
      // 65 and 95. An exit delivered to the wrong worker then shows, and the range 0 to 99 cannot
      // be mistaken for the -1 of a killed child.
      const int code = (worker * kRounds + round) % 100;
      SpawnOptions options = ChildOptions({"exit", std::to_string(code)});
      std::optional<uint32_t> refused;
      // Adding the worker number makes the four workers do different kinds of start in the same
      // round, and over 30 rounds each worker does each kind six times.
      switch ((worker + round) % 5) {
        case 0:
          break;
        case 1:
          options.run_as = account;
          break;
        case 2:
          options.suspended = true;
          break;
        case 3:
          options.exe = dir / "garbage";
          refused = win::kErrorBadExeFormat;
          break;
        case 4:
          if (account) {
            options.exe = dir / "root-only";
            options.run_as = account;
            refused = win::kErrorAccessDenied;
          } else {
            options.exe = dir / "garbage";
            refused = win::kErrorBadExeFormat;
          }
          break;
      }
      Result<Child> child = Spawn(Context::Background(), options);
      if (refused) {
        if (child) {
          problem(where + ": a start that cannot exec started");
          // Reaps the child that should not exist, so this one problem does not also upset the
          // count of children at the end.
          IgnoreError(Wait(*child, Context::Background()));
        } else if (!child.error().HasWinCode(*refused)) {
          problem(where + ": " + child.error().Text());
        }
        continue;
      }
      if (!child) {
        problem(where + ": " + child.error().Text());
        continue;
      }
      if (options.suspended) {
        Result<int> previous = child->Resume();
        if (!previous || *previous != 1) problem(where + ": not resumed");
      }
      Result<ExitInfo> exit = Wait(*child, Context::Background());
      // Signals interrupt this wait again and again; an interrupted call must be retried inside
      // Wait, since an error coming out here is recorded as a problem.
      if (!exit || exit->exit_code != code) {
        problem(where + ": " + (exit ? std::to_string(exit->exit_code) : exit.error().Text()));
      }
    }
    // Has to come before the wait on the latch: the signaller opens it only once running reaches
    // 0, so the other order would leave both sides waiting.
    running.fetch_sub(1);
    // Stays until the signals have stopped, so that none is sent to a thread that has ended.
    quiet.wait();
  };
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Stored before started is raised. The signaller reads the array only after started reaches
      // kThreads, so it never signals an entry that is not filled in.
      workers[i] = ::pthread_self();
      started.fetch_add(1);
      work(i);
    });
  }
  std::thread signaller([&] {
    while (started.load() < kThreads) std::this_thread::yield();
    while (running.load() > 0) {
      for (pthread_t worker : workers) ::pthread_kill(worker, SIGUSR1);
      std::this_thread::yield();
    }
    quiet.count_down();
  });
  signaller.join();
  // The old handler comes back only after these joins. A SIGUSR1 still pending for a worker would
  // otherwise meet the default action, which ends the whole process.
  for (std::thread& t : threads) t.join();
  ::sigaction(SIGUSR1, &old_usr1, nullptr);

  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_TRUE(testing::ChildrenOfThisProcess().empty());
  EXPECT_EQ(descriptors(), descriptors_before);
}

// Private arguments reach the child exactly, suspended or not, and leave nothing open in it once
// it has them; the command line every account reads, a second account included, carries none.
TEST(SpawnTest, PrivateArgumentsReachTheChildAlone) {
  const std::vector<std::string> args = {"custom name", "two words", "", "\"quoted\"",
                                         "the launch secret", "--print-argv"};
  std::string expected;
  for (const std::string& a : args) expected += std::to_string(a.size()) + ":" + a + "\n";
  for (bool suspended : {false, true}) {
    SpawnOptions options;
    options.exe = testing::TestChildPath();
    options.argv = args;
    options.private_arguments = true;
    options.suspended = suspended;
    options.stdout_spec.mode = OutputMode::kPipe;
    Result<Child> child = Spawn(Context::Background(), options);
    ASSERT_TRUE(child) << child.error().Text();
    if (suspended) {
      ASSERT_TRUE(child->Resume());
    }
    EXPECT_EQ(ReadAll(child->StdoutHandle()), expected) << "suspended " << suspended;
    EXPECT_TRUE(Wait(*child, Context::Background()));
  }
  SpawnOptions fds = ChildOptions({"fds"});
  fds.private_arguments = true;
  // Had the descriptor that carries the arguments stayed open in the child, its number would
  // appear as a further line.
  EXPECT_EQ(Lines(RunForOutput(fds).first), (std::vector<std::string>{"0", "1", "2"}));

  SpawnOptions held = ChildOptions({"sleep-forever", "the launch secret"});
  held.private_arguments = true;
  Result<Child> child = Spawn(Context::Background(), held);
  ASSERT_TRUE(child) << child.error().Text();
  const std::filesystem::path cmdline = "/proc/" + std::to_string(child->Pid()) + "/cmdline";
  // The kernel separates the arguments in cmdline with NUL bytes. Requiring the program's path and
  // a NUL at the front also keeps the check honest: an empty or failed read holds no secret
  // either, but does not pass.
  auto shows_nothing = [&] {
    const std::string readable = fs::TestTempDir::Read(cmdline);
    return readable.starts_with(held.exe.string() + std::string(1, '\0')) &&
           readable.find("secret") == std::string::npos &&
           readable.find("sleep-forever") == std::string::npos;
  };
  EXPECT_TRUE(shows_nothing()) << fs::TestTempDir::Read(cmdline);
  if (::geteuid() == 0) {
    Result<testing::Account> account = testing::EnsureTestAccount();
    ASSERT_TRUE(account) << account.error().Text();
    // Repeats the same check with the other account's rights, turning it into a number: 0 when
    // nothing private is shown, 1 otherwise.
    EXPECT_EQ(testing::RunAs(*account, [&] { return shows_nothing() ? 0 : 1; }), 0);
  }
  ASSERT_TRUE(child->Terminate());
  EXPECT_TRUE(Wait(*child, Context::Background()));
}

// A note of private arguments is believed only for a sealed file: a program handed an ordinary
// file under the note refuses to start rather than take its lines as arguments.
TEST(SpawnTest, APrivateArgumentNoteOverAnUnsealedFileIsRefused) {
  fs::TestTempDir dir;
  fs::TestTempDir::Write(dir / "forged", std::string("x\0exit\0") + "0" + std::string(1, '\0'));
  int forged = ::open((dir / "forged").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(forged, 3);
  SpawnOptions options;
  options.exe = testing::TestChildPath();
  options.argv = {options.exe.string(), "--private-arguments-fd=" + std::to_string(forged)};
  // Lets the named descriptor through under the same number, so the child really finds a file
  // there and the refusal is about the file, not a missing descriptor.
  options.inherited_handle = HandleRef(forged);
  auto [out, exit] = RunForOutput(options);
  EXPECT_EQ(exit.exit_code, 3) << out;
  EXPECT_NE(out.find("private arguments"), std::string::npos) << out;
  ::close(forged);
}

TEST(SpawnTest, ContextEndKillsABoundChild) {
  auto scope = WithCancel(Context::Background());
  auto options = ChildOptions({"sleep-forever"});
  options.kill_on_context_end = true;
  auto child = Spawn(scope.ctx, options);
  ASSERT_TRUE(child);
  scope.cancel.Cancel();
  // A fresh context is needed, because a wait on the cancelled one fails at once without reporting
  // the exit. The limit keeps the test from hanging if the child is not killed.
  auto budget = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto exit = Wait(*child, budget.ctx);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->exit_code, -1);
}

TEST(SpawnTest, UnboundChildOutlivesTheContextOfItsWait) {
  auto child = Spawn(Context::Background(), ChildOptions({"sleep-forever"}));
  ASSERT_TRUE(child);
  auto brief = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // The deadline ends only the wait. The child was not started with kill_on_context_end, so it
  // must still be running afterwards.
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
  // A session leader's process id, group id and session id are all the same number, so both must
  // equal the child's pid.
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
    // A process id can be reused once its owner is reaped; together with the start time it still
    // names this one child.
    start = child->StartTicks();
  }
  // Exited but unreaped, it stays a zombie until the next Spawn or Wait reaps it.
  ASSERT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(pid, start); }));
  auto other = Spawn(Context::Background(), ChildOptions({"exit", "0"}));
  ASSERT_TRUE(other);
  ASSERT_TRUE(Wait(*other, Context::Background()));
  ProcStat st;
  // Passes when the id is gone or when it now belongs to a process with another start time; only
  // the same child still lying there as a zombie fails.
  EXPECT_TRUE(ReadProcStat(pid, &st) != 0 || st.start_ticks != start);
}

TEST(SpawnTest, InjectedSpawnFailureStartsNothing) {
  testing::ScopedMachineRoot root;
  ASSERT_TRUE(AddFaultRule(FailRule("process.spawn", 5)));
  auto failed = Spawn(Context::Background(), ChildOptions({"exit", "0"}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().HasWinCode(win::kErrorAccessDenied));
  // The injected failure must come before any process is made, so not even a zombie may remain.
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
  // Copied first, since the options are moved into Spawn and must not be read after that.
  const std::string exe = options.exe.string();
  auto failed = Spawn(Context::Background(), std::move(options));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().HasWinCode(1450));
  // One entry shows that the fault point is passed exactly once, with a context that is not null
  // and the program's path as its subject.
  EXPECT_EQ(seen, std::vector<std::string>{"process.spawn ctx " + exe});
  EXPECT_TRUE(testing::ChildrenOfThisProcess().empty());
}

TEST(SpawnTest, RefusesAnEndedContext) {
  auto scope = WithCancel(Context::Background());
  scope.cancel.Cancel();
  auto child = Spawn(scope.ctx, ChildOptions({"exit", "0"}));
  ASSERT_FALSE(child);
  // The text tells the two ways a context ends apart: a cancelled one says this, while one that
  // ran out of time says "context deadline exceeded", as in the suspended child's test.
  EXPECT_EQ(child.error().Text(), "context canceled");
}

}  // namespace
}  // namespace vantora::platform
