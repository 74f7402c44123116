// The emulated manager with a real service process.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/scm/scm_harness.h"
#include "client/runtime/platform/scm/service_table.h"

namespace vantora::platform {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kTestService = VANTORA_SCM_TESTSERVICE;
constexpr char kName[] = "TestSvc";

// Takes the values in the field order of ServiceStatus. It hides the type of the same name, which
// is why Code spells out vantora::Status.
ServiceStatus Status(uint32_t state, uint32_t accepts, uint32_t cp = 0, uint32_t hint = 0,
                     uint32_t exit = 0, uint32_t specific = 0) {
  return ServiceStatus{state, accepts, cp, hint, exit, specific};
}

ScmStartOptions Args(std::string arg) {
  ScmStartOptions options;
  options.args = {std::move(arg)};
  return options;
}

constexpr uint32_t kAll = kServiceAcceptStop | kServiceAcceptShutdown | kServiceAcceptPowerEvent;

// Gives each test its own temporary machine root with one installed service. The root is a member,
// so it exists before SetUp runs; the program's path is quoted in case it contains spaces.
class ScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallService(kName, {"Test service", "\"" + kTestService.string() + "\""}));
  }

  // Gives 0 for success and also for an error without a Windows code, so a match with a nonzero
  // code proves both the failure and its reason.
  uint32_t Code(const vantora::Status& s) { return s ? 0 : s.error().WinCode().value_or(0); }

  machine_test::TempMachineRoot root_;
};

TEST_F(ScmTest, StopRunsTheServiceToStoppedAndRecordsEveryStatus) {
  EmulatedScm scm;
  ASSERT_TRUE(scm.Start(kName));
  auto running = scm.WaitForState(kName, kServiceRunning, 10s);
  ASSERT_TRUE(running) << running.error().Text();
  EXPECT_EQ(Code(scm.Start(kName)), win::kErrorServiceAlreadyRunning);

  // No wait is needed: Record writes the table before the state in memory that WaitForState saw.
  auto table = QueryService(kName);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->status.state, kServiceRunning);
  EXPECT_EQ(table->status.accepts, kAll);
  EXPECT_EQ(table->pid, scm.Pid(kName));
  EXPECT_GT(table->pid, 0);

  // The requests need no waits between them, as the service answers them in the order sent. Event
  // type 18 comes back as check point 18, and Interrogate repeats that status, so the list below
  // holds it twice.
  ASSERT_TRUE(scm.Control(kName, kServiceControlPowerEvent, kPowerEventResumeAutomatic));
  ASSERT_TRUE(scm.Control(kName, kServiceControlInterrogate));
  ASSERT_TRUE(scm.Stop(kName));
  ASSERT_TRUE(scm.WaitForState(kName, kServiceStopped, 10s));
  // The stop is reported before the process ends, and Start refuses the service until the exit is
  // recorded.
  auto exit = scm.WaitForExit(kName, 10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, 0);

  // The first entry is the program's own report, not the pending state that Start sets. Stop
  // pending carries check point 1 and a wait hint of 5000 ms.
  const std::vector<ServiceStatus> expected = {
      Status(kServiceStartPending, 0),         Status(kServiceRunning, kAll),
      Status(kServiceRunning, kAll, 18),       Status(kServiceRunning, kAll, 18),
      Status(kServiceStopPending, 0, 1, 5000), Status(kServiceStopped, 0),
  };
  EXPECT_EQ(scm.Statuses(kName), expected);
  table = QueryService(kName);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->statuses, expected);
  EXPECT_EQ(table->pid, 0);
  EXPECT_EQ(Code(scm.Stop(kName)), win::kErrorServiceNotActive);
  // The service can run again.
  ASSERT_TRUE(scm.Start(kName));
  ASSERT_TRUE(scm.WaitForState(kName, kServiceRunning, 10s));
}

TEST_F(ScmTest, ControlsTheServiceDoesNotAcceptAreRefused) {
  EmulatedScm scm;
  ASSERT_TRUE(scm.Start(kName, Args("stop-only")));
  ASSERT_TRUE(scm.WaitForState(kName, kServiceRunning, 10s));
  // The service runs with accepts 0x1, so the missing bits 0x4 and 0x40 cause these refusals.
  EXPECT_EQ(Code(scm.Control(kName, kServiceControlShutdown)), win::kErrorInvalidServiceControl);
  EXPECT_EQ(Code(scm.Control(kName, kServiceControlPowerEvent, 4)),
            win::kErrorInvalidServiceControl);
  // Refused for its code alone: 2 is no listed control and lies below 128.
  EXPECT_EQ(Code(scm.Control(kName, 2)), win::kErrorInvalidServiceControl);  // pause
  ASSERT_TRUE(scm.Stop(kName));
  ASSERT_TRUE(scm.WaitForState(kName, kServiceStopped, 10s));
}

TEST_F(ScmTest, PendingServiceTakesNoStop) {
  EmulatedScm scm;
  ASSERT_TRUE(scm.Start(kName, Args("pending")));
  ASSERT_TRUE(scm.WaitForState(kName, kServiceStartPending, 10s));
  // The service accepts nothing yet, but the pending state is checked first and decides the code.
  // The wait above may end on the state Start set, which gives the same answer.
  EXPECT_EQ(Code(scm.Stop(kName)), win::kErrorServiceCannotAcceptCtrl);
}

TEST_F(ScmTest, ProcessThatEndsWithoutReportingIsMarkedAborted) {
  EmulatedScm scm;
  ASSERT_TRUE(scm.Start(kName, Args("vanish")));
  // The program leaves with 3 before its first report. Serve records the aborted status before the
  // exit, so the table can be read without another wait.
  auto exit = scm.WaitForExit(kName, 10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, 3);
  auto table = QueryService(kName);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->status.state, kServiceStopped);
  EXPECT_EQ(table->status.win32_exit_code, win::kErrorProcessAborted);
}

TEST_F(ScmTest, ProgramNotStartedByTheManagerIsNoService) {
  machine_test::ProgramResult result = machine_test::RunProgram(kTestService, {"svc"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "dispatcher 1063\n");
}

TEST_F(ScmTest, MissingServiceAndServicesOfOtherNames) {
  EmulatedScm scm;
  EXPECT_EQ(Code(scm.Start("Absent")), win::kErrorServiceDoesNotExist);
  EXPECT_EQ(QueryService("Absent").error().WinCode(), win::kErrorServiceDoesNotExist);
  // The name becomes part of a file path, and this one would lead out of the table's directory.
  EXPECT_EQ(ServiceTablePath("../x").error().WinCode(), 87u);
  // The program serves "TestSvc" only.
  ASSERT_TRUE(InstallService("Other", {"", "\"" + kTestService.string() + "\""}));
  // Starting succeeds because the process can be spawned; the dispatcher inside it refuses the
  // name, and main then returns 1.
  ASSERT_TRUE(scm.Start("Other"));
  auto exit = scm.WaitForExit("Other", 10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, 1);
}

TEST_F(ScmTest, StopRequestForAServiceOnlyTheTableKnows) {
  // Writes a row with no process behind it. The assertion inside returns from the lambda only, not
  // from the test.
  auto row = [&](std::string name, nlohmann::json members) {
    members["name"] = name;
    ASSERT_TRUE(WriteTable(root_.path() / "scm" / (name + ".json"), members));
  };
  row("Foreign", {{"state", kServiceRunning}, {"accepts", kServiceAcceptStop}});
  row("Stubborn",
      {{"state", kServiceRunning}, {"accepts", kServiceAcceptStop}, {"onStop", "ignore"}});
  row("Deaf", {{"state", kServiceRunning}, {"accepts", 0}});
  row("Idle", {{"state", kServiceStopped}});

  EXPECT_EQ(Code(RequestServiceStop("Absent")), win::kErrorServiceDoesNotExist);
  EXPECT_EQ(Code(RequestServiceStop("Idle")), win::kErrorServiceNotActive);
  EXPECT_EQ(Code(RequestServiceStop("Deaf")), win::kErrorInvalidServiceControl);
  EXPECT_EQ(QueryService("Deaf")->status.state, kServiceRunning);
  ASSERT_TRUE(RequestServiceStop("foreign"));
  EXPECT_EQ(QueryService("Foreign")->status.state, kServiceStopped);
  // The request itself succeeds although the row's onStop member keeps the service running.
  ASSERT_TRUE(RequestServiceStop("Stubborn"));
  EXPECT_EQ(QueryService("Stubborn")->status.state, kServiceRunning);

  // A service its harness runs is not stopped behind the harness's back.
  EmulatedScm scm;
  ASSERT_TRUE(scm.Start(kName));
  ASSERT_TRUE(scm.WaitForState(kName, kServiceRunning, 10s));
  EXPECT_EQ(Code(RequestServiceStop(kName)), win::kErrorServiceCannotAcceptCtrl);
  EXPECT_EQ(QueryService(kName)->status.state, kServiceRunning);
  ASSERT_TRUE(scm.Stop(kName));
  ASSERT_TRUE(scm.WaitForExit(kName, 10s));
}

TEST(ServiceCommandLine, Splits) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"\"/opt/my app/vantora-core\" --service", {"/opt/my app/vantora-core", "--service"}},
      {"/opt/vantora/vantora-core --service", {"/opt/vantora/vantora-core", "--service"}},
      {"  /bin/x  a   b ", {"/bin/x", "a", "b"}},
  };
  for (const Case& c : cases) {
    auto got = SplitServiceCommandLine(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(*got, c.want) << c.line;
  }
  // An unclosed quote, a blank line and an empty program name are errors; Start takes the first
  // word as the program to run.
  EXPECT_FALSE(SplitServiceCommandLine("\"/opt/unclosed --service"));
  EXPECT_FALSE(SplitServiceCommandLine("   "));
  EXPECT_FALSE(SplitServiceCommandLine("\"\" --service"));
}

TEST(ServiceRequestQueue, DeliversInOrderUntilClosedAndHonoursTheContext) {
  ServiceRequestQueue queue;
  queue.Push({kServiceControlStop, 0});
  queue.Push({kServiceControlPowerEvent, 4});
  const Context bg = Context::Background();
  EXPECT_EQ(**queue.Next(bg), (ServiceChangeRequest{kServiceControlStop, 0}));
  EXPECT_EQ(**queue.Next(bg), (ServiceChangeRequest{kServiceControlPowerEvent, 4}));

  // The cancel may land before or during the wait: either way the empty queue's wait ends with
  // the context.
  auto scope = WithCancel(bg);
  std::thread canceller([&] { scope.cancel.Cancel(); });
  auto waited = queue.Next(scope.ctx);
  canceller.join();
  EXPECT_FALSE(waited);

  queue.Push({kServiceControlInterrogate, 0});
  queue.Close();
  queue.Push({kServiceControlStop, 0});  // after Close: dropped
  EXPECT_EQ(**queue.Next(bg), (ServiceChangeRequest{kServiceControlInterrogate, 0}));
  auto end = queue.Next(bg);
  // The end of the queue is a success without a request, unlike the cancelled wait above, which is
  // an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace vantora::platform
