// The runner against real cores: v2ray as Xray and the engine doubles as the other three.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/engine/core/runner.h"
#include "client/runtime/engine/core/session_dir.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/platform/process/spawn.h"
#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/eventually.h"

namespace vantora::engine {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

using vantora::testing::Eventually;

// Real time a test waits for another process; only one that never gets there uses it up.
constexpr auto kPatience = seconds(60);

// An authenticated HTTP proxy on loopback with a direct outbound. A run of it can be recognised by
// its listening port.
std::string XrayHttp(int port) {
  return R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
         std::to_string(port) +
         R"(,"protocol":"http","settings":{"accounts":[{"user":"vantora","pass":"pw"}]}}],)"
         R"("outbounds":[{"protocol":"freedom"}]})";
}

// The behaviour is spliced in as raw JSON, so it must be a complete object. It tells the engine
// double how to act: {"check":"hang"} applies to a test run and {"run":"exit1"} to a real one.
std::string SingBox(int port, std::string behaviour = "{}") {
  return R"({"inbounds":[{"type":"http","listen":"127.0.0.1","listen_port":)" +
         std::to_string(port) + R"(}],"outbounds":[{"type":"direct"}],"vantora_double":)" +
         behaviour + "}";
}

// With port 0 this passes validation but is refused by Start. The key text is compared with the
// key file further down, so the two must change together.
std::string Nimbar(int port) {
  return R"({"schema":1,"server":"127.0.0.1:9","encryptionKey":"dGVzdC1uaW1iYXIta2V5LTAxMjM0NTY3ODlhYmNkZWY=","sessionContext":"ctx","socksPort":)" +
         std::to_string(port) + "}";
}

class RunnerTest : public ::testing::Test {
 protected:
  // Each test installs its own executables in a temporary folder, so a test may alter one without
  // touching the others. The work folder is only named here, and the runner creates it when it
  // prepares a run.
  void SetUp() override {
    testing::UsePrivateLoopback();
    ASSERT_TRUE(testing::InstallTestEngines(engines_.path()));
    work_ = home_.path() / "work";
  }

  std::shared_ptr<Process> Locate(std::string_view id) {
    auto p = LocateEngine(engines_.path(), id, work_);
    EXPECT_TRUE(p.has_value());
    return p ? *p : nullptr;
  }

  void RequireV2ray() {
    if (!testing::V2rayAvailable()) GTEST_SKIP() << "v2ray is not installed";
  }

  // Private folders left under the work root.
  int PrivateFolders() {
    int n = 0;
    std::error_code ec;
    // A work folder that does not exist sets ec and gives an empty iteration, so it counts as 0.
    for (const auto& e : stdfs::directory_iterator(work_, ec)) {
      if (IsPrivateDirName(e.path().filename().string())) ++n;
    }
    return n;
  }

  platform::testing::ScopedMachineRoot machine_;
  TestTempDir engines_;
  TestTempDir home_;
  stdfs::path work_;
};

// Covers verdicts from a core's exit code and, for Nimbar, from the rules checked inside the
// runner. Nimbar passes with port 0 because a validation does not ask for a port.
TEST_F(RunnerTest, ValidationVerdictsOfRealCores) {
  RequireV2ray();
  struct Case {
    std::string id;
    std::string payload;
    std::string code;  // empty: valid
  } cases[] = {
      {"xray", XrayHttp(1080), ""},
      {"xray", R"({"inbounds":[{"port":1,"protocol":"no-such-protocol"}]})",
       "invalid_engine_config"},
      {"sing-box", SingBox(1080), ""},
      {"sing-box", R"({"outbounds":[]})", "invalid_engine_config"},
      {"sing-box", SingBox(1080, R"({"check":"exit1"})"), "invalid_engine_config"},
      {"mihomo", R"({"port":1080})", ""},
      {"nimbar", Nimbar(0), ""},
  };
  Context ctx = Context::Background();
  for (const Case& c : cases) {
    Status s = Locate(c.id)->Validate(ctx, {c.id, c.payload});
    if (c.code.empty()) {
      EXPECT_TRUE(s.has_value()) << c.id << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value()) << c.id << " " << c.payload;
      EXPECT_EQ(s.error().Text(), c.code);
    }
  }
  // Refused configurations must remove their folders just as accepted ones do.
  EXPECT_EQ(PrivateFolders(), 0);
}

TEST_F(RunnerTest, ProgressRecordsInputOutputAndMarkers) {
  auto p = Locate("mihomo");
  auto report = p->ValidateWithLimits(Context::Background(), {"mihomo", R"({"port":7})"},
                                      kNativeValidationLimits,
                                      [](const Context& ctx, platform::SpawnOptions o) {
                                        return platform::Spawn(ctx, std::move(o));
                                      });
  ASSERT_TRUE(report.status.has_value());
  EXPECT_TRUE(report.progress.TestSuccessful);
  EXPECT_TRUE(report.progress.StdinEOF);
  // The payload {"port":7} is 10 bytes long, so equal counts here show that all of it was written
  // before the end of input.
  EXPECT_EQ(report.progress.StdinBytes, 10);
  EXPECT_EQ(report.progress.PayloadBytes, 10);
  EXPECT_EQ(report.progress.Stage, "wait");
  EXPECT_TRUE(report.progress.Exited);

  auto flood = Locate("sing-box")
                   ->ValidateWithLimits(
                       Context::Background(), {"sing-box", SingBox(7, R"({"check":"flood"})")},
                       kNativeValidationLimits, [](const Context& ctx, platform::SpawnOptions o) {
                         return platform::Spawn(ctx, std::move(o));
                       });
  // Too much output does not fail a validation, since the exit code decides. The capture stops at
  // 32,768 bytes and the overflow is only noted in the progress.
  ASSERT_TRUE(flood.status.has_value());
  EXPECT_TRUE(flood.progress.Overflow);
  EXPECT_EQ(flood.progress.CapturedBytes, 32768);
}

// The clock is manual, so the 10 s limit passes in steps made by the test, while the process
// itself is real and must really be killed.
TEST_F(RunnerTest, ACoreThatNeverExitsIsKilledAfterTheExecutionLimit) {
  ManualClock clock;
  auto p = Locate("sing-box");
  // A creation limit far beyond any step below, so only the execution limit can end the run.
  const ValidationLimits limits{seconds(7200), seconds(3600), seconds(10)};
  DoneSignal created;
  DoneSignal finished;
  ValidationReport report;
  std::thread t([&] {
    report = p->ValidateWithLimits(Context::Background(clock),
                                   {"sing-box", SingBox(7, R"({"check":"hang"})")}, limits,
                                   [&](const Context& ctx, platform::SpawnOptions o) {
                                     auto child = platform::Spawn(ctx, std::move(o));
                                     // Fired from inside the start step once the spawn has
                                     // returned, so the test does not move the clock before then.
                                     created.Fire();
                                     return child;
                                   });
    finished.Fire();
  });
  created.Wait();
  // The execution phase begins just after creation, at a moment the test cannot see: each step
  // passes the 10 s limit of a phase begun before it, so the first step after that ends the run.
  int steps = 0;
  // 100 steps of 10.001 s add up to about 1,000 s, well below the limits of 3,600 s and 7,200 s,
  // so neither of those can end the run first.
  for (; steps < 100; ++steps) {
    clock.Advance(milliseconds(10'001));
    // This wait uses real time, since its context does not carry the manual clock. It gives the
    // runner a moment to notice the step before the next one.
    ScopedContext step = WithTimeout(Context::Background(), milliseconds(200));
    if (finished.Wait(step.ctx)) break;
  }
  ScopedContext patience = WithTimeout(Context::Background(), kPatience);
  ASSERT_TRUE(finished.Wait(patience.ctx)) << "the core outlived " << steps << " steps";
  t.join();
  ASSERT_FALSE(report.status.has_value());
  EXPECT_EQ(report.status.error().Text(), "engine_validation_deadline_exceeded");
  EXPECT_EQ(report.progress.Stage, "wait");
  // The runner reaps the killed core before it reports, so even a timed-out validation records an
  // exit.
  EXPECT_TRUE(report.progress.Exited);
  // Measured on the manual clock from the end of creation, so at least the whole limit of 10,000
  // ms must show.
  EXPECT_GE(report.progress.WaitMilliseconds, 10'000);
  EXPECT_EQ(PrivateFolders(), 0);
}

// The start step blocks until its context ends and then returns an error. The runner must report
// the ended budget and not take that error for a bad configuration.
TEST_F(RunnerTest, ACreationLongerThanItsLimitTimesOutAtStart) {
  ManualClock clock;
  auto p = Locate("sing-box");
  ValidationReport report;
  std::thread t([&] {
    report = p->ValidateWithLimits(
        Context::Background(clock), {"sing-box", SingBox(7)}, kNativeValidationLimits,
        [](const Context& ctx, platform::SpawnOptions) -> Result<platform::Child> {
          ctx.Wait();  // a creation that takes as long as the budget allows
          return Error::Win(win::kErrorAccessDenied, "creation cut short");
        });
  });
  // The clock may move only after both timers are set. A creation limit armed after the step would
  // count from the later time, and the start step would go on waiting.
  ASSERT_TRUE(clock.WaitForTimers(2));  // total and creation
  clock.Advance(seconds(31));
  t.join();
  ASSERT_FALSE(report.status.has_value());
  EXPECT_EQ(report.status.error().Text(), "engine_validation_deadline_exceeded");
  EXPECT_EQ(report.progress.Stage, "start");
  // No child came out of the start step, so there was nothing to wait for.
  EXPECT_FALSE(report.progress.Exited);
}

// Cancels once the hanging core exists, so the run takes the same path as a time-out: killed,
// reaped, then reported. Only the cause of the ended context separates this code from the deadline
// one.
TEST_F(RunnerTest, CancellingTheCallerReadsAsCanceled) {
  auto p = Locate("sing-box");
  auto scoped = WithCancel(Context::Background());
  DoneSignal created;
  std::thread t([&] {
    created.Wait();
    scoped.cancel.Cancel();
  });
  auto report = p->ValidateWithLimits(scoped.ctx, {"sing-box", SingBox(7, R"({"check":"hang"})")},
                                      kNativeValidationLimits,
                                      [&](const Context& ctx, platform::SpawnOptions o) {
                                        auto child = platform::Spawn(ctx, std::move(o));
                                        created.Fire();
                                        return child;
                                      });
  t.join();
  ASSERT_FALSE(report.status.has_value());
  EXPECT_EQ(report.status.error().Text(), "engine_validation_canceled");

  // A context that has already ended gives its own error and runs nothing.
  Status s = p->Validate(scoped.ctx, {"sing-box", SingBox(7)});
  ASSERT_FALSE(s.has_value());
  // The runner returns the context's own error before it checks anything, so this is not one of
  // the engine_validation codes.
  EXPECT_EQ(s.error().Text(), "context canceled");
}

TEST_F(RunnerTest, OneChangedByteOfTheExecutableFailsVerification) {
  auto p = Locate("sing-box");
  // Passing first shows that the refusals below come from the changed byte alone. It also shows
  // that an earlier success is not remembered, because the digest is read on each call.
  ASSERT_TRUE(p->Validate(Context::Background(), {"sing-box", SingBox(7)}));
  stdfs::path exe = EngineExecutablePath(engines_.path(), "sing-box");
  std::string bytes = TestTempDir::Read(exe);
  // Flipping one bit surely changes the byte and keeps the file size, so only the digest can tell.
  bytes[bytes.size() / 2] ^= 0x01;
  TestTempDir::Write(exe, bytes);
  for (bool start : {false, true}) {
    Config config{"sing-box", SingBox(7)};
    Status s = start ? p->Start(Context::Background(), config)
                     : p->Validate(Context::Background(), config);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "engine_binary_verification_failed");
  }
  // A Start that fails must give up its claim, or the runner would stay Preparing.
  EXPECT_FALSE(p->State().Preparing || p->State().Running);
}

// Sets and clears variables of this process for one test.
class ScopedEnvironment {
 public:
  void Set(const char* name, const char* value) {
    Remember(name);
    ::setenv(name, value, 1);
  }
  void Unset(const char* name) {
    Remember(name);
    ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Nothing is stored for a variable that was not set, so the destructor removes it again instead
  // of leaving it empty. The value is copied because a later setenv may invalidate the pointer
  // from getenv.
  void Remember(const char* name) {
    const char* v = ::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The engine double writes the environment it sees to env_file. Separate files are used for the
// validation and the start, so each can be compared by itself.
TEST_F(RunnerTest, ACoreSeesOnlyTheListedVariablesInOrder) {
  ScopedEnvironment env;
  env.Set("TMP", "/tmp/core-tmp");
  env.Set("SystemRoot", "C:\\Windows");
  env.Unset("WINDIR");
  env.Unset("windir");
  env.Unset("TEMP");
  env.Set("VANTORA_SECRET_TOKEN", "must-not-leak");
  stdfs::path check_env = home_.path() / "check.env";
  stdfs::path run_env = home_.path() / "run.env";
  auto p = Locate("sing-box");
  Result<int> port = testing::PickFreePort();
  ASSERT_TRUE(port.has_value());
  std::string behaviour = R"({"env_file":")" + check_env.string() + R"("})";
  ASSERT_TRUE(p->Validate(Context::Background(), {"sing-box", SingBox(*port, behaviour)}));
  behaviour = R"({"env_file":")" + run_env.string() + R"("})";
  ASSERT_TRUE(p->Start(Context::Background(), {"sing-box", SingBox(*port, behaviour)}));
  ASSERT_TRUE(testing::WaitListening(*port));
  ASSERT_TRUE(p->Stop(Context::Background()));
  // TMP was set first but comes second, because the runner's list gives the order. The unset names
  // leave no empty entries, and the token does not appear.
  const std::string expected = "SystemRoot=C:\\Windows\nTMP=/tmp/core-tmp\n";
  EXPECT_EQ(TestTempDir::Read(check_env), expected);
  EXPECT_EQ(TestTempDir::Read(run_env), expected);
}

TEST_F(RunnerTest, StartServesUntilStopAndLeavesNothingBehind) {
  RequireV2ray();
  auto p = Locate("xray");
  Result<int> port = testing::PickFreePort();
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(p->Start(Context::Background(), {"xray", XrayHttp(*port)}));
  ProcessState state = p->State();
  EXPECT_TRUE(state.Running);
  EXPECT_GT(state.PID, 0);
  // Opened while the core runs, so the later check asks about this very process even if its pid
  // were reused.
  auto handle = platform::OpenProcess(state.PID);
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(testing::WaitListening(*port));
  // The folder of the validation inside Start is already gone; this one belongs to the run.
  EXPECT_EQ(PrivateFolders(), 1);

  Status again = p->Start(Context::Background(), {"xray", XrayHttp(*port)});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "engine_already_running");

  ASSERT_TRUE(p->Stop(Context::Background()));
  // No polling is needed: Stop returns success only after the core is reaped, its folder removed
  // and the state cleared.
  EXPECT_FALSE(handle->Running());
  EXPECT_FALSE(p->State().Running);
  EXPECT_EQ(PrivateFolders(), 0);
  EXPECT_TRUE(p->Stop(Context::Background()));  // idle: success at once
}

TEST_F(RunnerTest, AStartStillValidatingIsPreparingAndRefusesASecond) {
  auto p = Locate("sing-box");
  // The core writes this file when its test run begins; it then hangs.
  const stdfs::path checking = home_.path() / "checking";
  Status first;
  // Start blocks while it validates, so it needs its own thread for the state to be seen from
  // outside.
  std::thread t([&] {
    first = p->Start(
        Context::Background(),
        {"sing-box", SingBox(7, R"({"check":"hang","env_file":")" + checking.string() + "\"}")});
  });
  // The file shows that the core's test run has begun, so Start is held inside its validation when
  // the state is read.
  ASSERT_TRUE(Eventually([&] { return stdfs::exists(checking); }, kPatience));
  EXPECT_TRUE(p->State().Preparing);
  EXPECT_FALSE(p->State().Running);
  Status second = p->Start(Context::Background(), {"sing-box", SingBox(7)});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "engine_already_running");
  // Stop cancels the session before any run exists. That kills the core under test, and Start then
  // reports a cancelled validation.
  ASSERT_TRUE(p->Stop(Context::Background()));
  t.join();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "engine_validation_canceled");
  EXPECT_FALSE(p->State().Preparing);
  EXPECT_EQ(PrivateFolders(), 0);
}

TEST_F(RunnerTest, NimbarRunHoldsKeyAndLeaseOnlyWhileItRuns) {
  auto p = Locate("nimbar");
  // Port 0 passes the validation inside Start and is refused when the run is prepared. By then a
  // folder and its lease exist, so the count below checks that this late refusal removes them.
  Status no_port = p->Start(Context::Background(), {"nimbar", Nimbar(0)});
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().Text(), "invalid_engine_config");
  EXPECT_EQ(PrivateFolders(), 0);

  Result<int> port = testing::PickFreePort();
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(p->Start(Context::Background(), {"nimbar", Nimbar(*port)}));
  ASSERT_TRUE(testing::WaitListening(*port));
  ASSERT_EQ(PrivateFolders(), 1);
  stdfs::path dir = stdfs::directory_iterator(work_)->path();
  // The key is decoded and encoded again on its way to the file, so an exact match shows the same
  // base64 text with no line end added.
  EXPECT_EQ(TestTempDir::Read(dir / kNimbarKeyFile),
            "dGVzdC1uaW1iYXIta2V5LTAxMjM0NTY3ODlhYmNkZWY=");
  // A sweep meanwhile sees a live session and leaves it.
  SecretRecoveryResult sweep = RecoverSecretSessions(work_);
  EXPECT_EQ(sweep.report.Active, 1);
  ASSERT_TRUE(p->Stop(Context::Background()));
  EXPECT_EQ(PrivateFolders(), 0);
}

TEST_F(RunnerTest, StopWithAnEndedContextStillEndsTheRun) {
  auto p = Locate("sing-box");
  Result<int> port = testing::PickFreePort();
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(p->Start(Context::Background(), {"sing-box", SingBox(*port)}));
  auto ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  // Stop cancels the run before it waits, so the ended context cuts short only the waiting. The
  // error returned is that of the caller's context.
  Status s = p->Stop(ended.ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "context canceled");
  // Polled because Stop did not wait for the end. The folder can be counted straight afterwards,
  // since the state becomes idle only after the removal.
  EXPECT_TRUE(Eventually([&] { return !p->State().Running; }, kPatience));
  EXPECT_EQ(PrivateFolders(), 0);
}

TEST_F(RunnerTest, ACoreThatExitsByItselfIsIdleOnlyOnceItsFolderIsGone) {
  auto p = Locate("sing-box");
  // Start succeeds once the process exists, so a core that fails right afterwards is not an error
  // here; its exit status is not reported.
  ASSERT_TRUE(p->Start(Context::Background(), {"sing-box", SingBox(7, R"({"run":"exit1"})")}));
  ASSERT_TRUE(Eventually(
      [&] {
        // One snapshot gives both flags from the same moment. Two calls to State could straddle a
        // change.
        ProcessState s = p->State();
        return !s.Running && !s.Preparing;
      },
      kPatience));
  EXPECT_EQ(PrivateFolders(), 0);
  // It can run again.
  Result<int> port = testing::PickFreePort();
  // This second start also joins the waiter thread left by the first run.
  ASSERT_TRUE(p->Start(Context::Background(), {"sing-box", SingBox(*port)}));
  EXPECT_TRUE(testing::WaitListening(*port));
}

// The run's context derives from the one given to Start, so cancelling that one later ends the
// core without a call to Stop.
TEST_F(RunnerTest, ACancelledRunContextKillsTheCore) {
  auto p = Locate("sing-box");
  Result<int> port = testing::PickFreePort();
  auto run = WithCancel(Context::Background());
  ASSERT_TRUE(p->Start(run.ctx, {"sing-box", SingBox(*port)}));
  // Taken before the cancellation, since State reports pid 0 once the run has ended.
  auto handle = platform::OpenProcess(p->State().PID);
  ASSERT_TRUE(handle.has_value());
  run.cancel.Cancel();
  auto patience = WithTimeout(Context::Background(), kPatience);
  EXPECT_TRUE(handle->WaitExit(patience.ctx));
  EXPECT_TRUE(Eventually([&] { return !p->State().Running; }, kPatience));
}

// The cores must go down even when their host has no chance to stop them. A helper process plays
// the host: it gets the engines folder, the work folder and a port, and the first line it prints
// is read as the core's pid.
TEST_F(RunnerTest, KillingTheHostTakesItsCoresDown) {
  RequireV2ray();
  Result<int> port = testing::PickFreePort();
  ASSERT_TRUE(port.has_value());
  platform::SpawnOptions host;
  host.exe = VANTORA_KILLHOST;
  host.argv = {VANTORA_KILLHOST, engines_.path().string(), work_.string(), std::to_string(*port)};
  host.stdout_spec.mode = platform::OutputMode::kPipe;
  auto child = platform::Spawn(Context::Background(), host);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  std::string line;
  char c;
  while (::read(child->StdoutHandle().fd(), &c, 1) == 1 && c != '\n') line += c;
  // atoi gives 0 for an empty or non-numeric line, so the check below also catches a host that
  // printed something else, and it shows that text.
  int core_pid = std::atoi(line.c_str());
  ASSERT_GT(core_pid, 0) << "host said: " << line;
  auto core = platform::OpenProcess(core_pid);
  ASSERT_TRUE(core.has_value());
  ASSERT_TRUE(testing::WaitListening(*port));

  // SIGKILL cannot be handled, so no destructor or Stop runs in the host.
  ASSERT_EQ(::kill(child->Pid(), SIGKILL), 0);
  (void)platform::Wait(*child, Context::Background());
  auto patience = WithTimeout(Context::Background(), kPatience);
  // The core is not a child of this test, so its end is awaited through the handle opened before
  // the kill.
  EXPECT_TRUE(core->WaitExit(patience.ctx)) << "the core outlived its host";
}

}  // namespace
}  // namespace vantora::engine
