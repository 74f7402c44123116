// The service as a real process under the emulated Service Control Manager: the test service
// program (the real wrapper with the host child stand-in) started from a temporary install
// folder, controlled through the manager, leaving its records in a temporary data folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/scm/scm_harness.h"
#include "client/runtime/platform/scm/service_table.h"
#include "client/runtime/platform/systools/systools.h"
#include "testing/identity/identity_test_support.h"
#include "testing/service/service_test_support.h"

namespace vantora::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;
using testing::Eventually;
using testing::ReadFile;

constexpr char kName[] = "VantoraNetworkHost";

class ServiceScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    ASSERT_TRUE(platform::InstallService(
        kName, {"Vantora Network Host", "\"" + install_.program().string() + "\" --service"}));
  }

  platform::ScmStartOptions Env(std::map<std::string, std::string> extra = {}) {
    platform::ScmStartOptions options;
    options.environment_overrides["ProgramData"] = install_.program_data().string();
    for (auto& [k, v] : extra) options.environment_overrides[k] = v;
    return options;
  }

  std::filesystem::path Data(std::string_view name) { return install_.data() / name; }
  bool Exists(std::string_view name) { return std::filesystem::exists(Data(name)); }

  void StartAndWaitForHost(const platform::ScmStartOptions& options) {
    ASSERT_TRUE(scm_.Start(kName, options));
    auto running = scm_.WaitForState(kName, platform::kServiceRunning, 20s);
    ASSERT_TRUE(running) << running.error().Text();
    // Running is reported once the child has started; the token file says the host is ready.
    ASSERT_TRUE(Eventually([&] { return Exists("host.token"); }));
  }

  // The exit code the service stopped with, once its process has ended too.
  int ServiceExitCode() {
    auto stopped = scm_.WaitForState(kName, platform::kServiceStopped, 20s);
    EXPECT_TRUE(stopped) << stopped.error().Text();
    EXPECT_TRUE(scm_.WaitForExit(kName, 20s));
    return stopped ? static_cast<int>(stopped->status.win32_exit_code) : -1;
  }

  platform::testing::ScopedMachineRoot root_;
  testing::ServiceInstall install_;
  platform::EmulatedScm scm_;
};

TEST_F(ServiceScmTest, StopReportsRisingCheckPointsThenStoppedAndLeavesOnlyTheCleanExit) {
  install_.WriteOwnerSid(" " + testing::TestUserSid() + "\r\n");
  StartAndWaitForHost(Env({{"VANTORA_TESTCHILD_STOP_DELAY_MS", "2300"}}));
  EXPECT_EQ(ReadFile(Data("child.env")),
            "arg=--service-host\nVANTORA_PIPE_USER_SID=" + testing::TestUserSid() + "\n");
  // What the manager records is what "sc query" shows.
  auto sc = platform::machine_test::RunProgram(*platform::SystemTool("sc"), {"sc", "query", kName});
  EXPECT_NE(sc.out.find("STATE              : 4  RUNNING\r\n"), std::string::npos) << sc.out;

  // Power events: type 4 reaches the host as exactly the byte 0x04; type 7 sends nothing.
  ASSERT_TRUE(scm_.Control(kName, platform::kServiceControlPowerEvent, 7));
  ASSERT_TRUE(scm_.Control(kName, platform::kServiceControlPowerEvent, 4));
  ASSERT_TRUE(Eventually([&] { return ReadFile(Data("child-stdin.bin")) == "\x04"; }));
  // The host's own line about it follows its receipt.
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(Data("service-host.log")).find("testchild received 0x04\n") !=
           std::string::npos;
  }));
  const std::string log = ReadFile(Data("service-host.log"));
  EXPECT_TRUE(std::regex_search(log, std::regex("\\S+ power_event=0x04\n"))) << log;
  EXPECT_EQ(log.find("power_event=0x07"), std::string::npos);

  ASSERT_TRUE(scm_.Stop(kName));
  EXPECT_EQ(ServiceExitCode(), 0);
  auto exit = scm_.WaitForExit(kName, 20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, 0);

  const std::vector<ServiceStatus> statuses = scm_.Statuses(kName);
  ASSERT_GE(statuses.size(), 5u);
  EXPECT_EQ(statuses.front(), (ServiceStatus{platform::kServiceStartPending, 0, 0, 0, 0, 0}));
  EXPECT_EQ(statuses[1], (ServiceStatus{platform::kServiceRunning, 0x45, 0, 0, 0, 0}));
  size_t pending = 0;
  for (size_t i = 2; i + 1 < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], (ServiceStatus{platform::kServiceStopPending, 0,
                                          static_cast<uint32_t>(i - 1), 120000, 0, 0}));
    ++pending;
  }
  EXPECT_GE(pending, 2u);  // the host took over two seconds: check points rose
  EXPECT_EQ(statuses.back(), (ServiceStatus{platform::kServiceStopped, 0, 0, 0, 0, 0}));
  EXPECT_EQ(install_.Markers(), std::vector<std::string>{"service.clean_exit"});
  EXPECT_EQ(ReadFile(Data("child-stdin.bin")), "\x04");
}

TEST_F(ServiceScmTest, AKilledHostEndsTheServiceAndTheNextStartReportsTheCrash) {
  install_.WriteOwnerSid(testing::TestUserSid());
  StartAndWaitForHost(Env({{"VANTORA_TESTCHILD_MODE", "panic"}}));
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(Data("service-host.log")).find("goroutine 7") != std::string::npos; }));
  const pid_t host = std::stoi(ReadFile(Data("child.pid")));
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  EXPECT_EQ(ServiceExitCode(), 1);
  EXPECT_FALSE(Exists("host.token"));
  EXPECT_FALSE(Exists("service.clean_exit"));
  auto exit = nlohmann::json::parse(ReadFile(Data("service.exit")));
  EXPECT_EQ(exit["exit_code"], -1);
  EXPECT_EQ(exit["error_message"], "signal: killed");

  // The next start finds the crash.
  StartAndWaitForHost(Env());
  ASSERT_TRUE(Exists("service-crash-pending.json"));
  auto crash = nlohmann::json::parse(ReadFile(Data("service-crash-pending.json")));
  EXPECT_EQ(crash["crashed"], true);
  EXPECT_EQ(crash["reported"], false);
  EXPECT_EQ(crash["signature"], "panic: session [MASKED-UUID] lost / main.runHost()");
  EXPECT_EQ(crash["exit_code"], -1);
  EXPECT_EQ(crash["trace_tail"].get<std::string>().find("123e4567"), std::string::npos);
  ASSERT_TRUE(scm_.Stop(kName));
  EXPECT_EQ(ServiceExitCode(), 0);
  // The crash record stays for the user interface after the clean stop.
  EXPECT_EQ(install_.Markers(),
            (std::vector<std::string>{"service-crash-pending.json", "service.clean_exit"}));

  // A third start after that clean stop does not report the old crash again.
  StartAndWaitForHost(Env());
  EXPECT_FALSE(Exists("service-crash-pending.json"));
  ASSERT_TRUE(scm_.Stop(kName));
  EXPECT_EQ(ServiceExitCode(), 0);
}

TEST_F(ServiceScmTest, MissingOwnerSidStopsTheServiceWithExitCodeOne) {
  ASSERT_TRUE(scm_.Start(kName, Env()));
  EXPECT_EQ(ServiceExitCode(), 1);
  const std::string startup = ReadFile(Data("service-startup.log"));
  EXPECT_TRUE(std::regex_match(startup, std::regex("\\S+ owner_sid: [^\n]*\n"))) << startup;
  EXPECT_FALSE(Exists("child.pid"));
}

TEST_F(ServiceScmTest, ProtectedMarkerInAnyFormStopsTheServiceWithoutALine) {
  install_.WriteOwnerSid(testing::TestUserSid());
  for (std::string text : {"VANTORA_PROTECTED_TUN_EXPERIMENTAL_V1\n", "junk"}) {
    testing::WriteFile(install_.install() / "protected-tun.allow", text);
    ASSERT_TRUE(scm_.Start(kName, Env()));
    EXPECT_EQ(ServiceExitCode(), 1) << text;
    ASSERT_TRUE(scm_.WaitForExit(kName, 20s));
    EXPECT_FALSE(Exists("service-startup.log")) << text;
    EXPECT_FALSE(Exists("child.pid")) << text;
  }
}

TEST_F(ServiceScmTest, ProgramNotStartedAsAServiceLogsScmRun) {
  testing::ServiceInstall other;
  const std::string env = "ProgramData=" + other.program_data().string();
  // Started directly rather than by the manager.
  std::vector<std::string> argv = {other.program().string(), "--service"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::putenv(const_cast<char*>(env.c_str()));
    ::unsetenv(platform::kScmChannelEnv);
    ::execl(argv[0].c_str(), argv[0].c_str(), argv[1].c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string startup = ReadFile(other.data() / "service-startup.log");
  EXPECT_TRUE(std::regex_match(startup, std::regex("\\S+ scm_run: [^\n]*\n"))) << startup;
}

}  // namespace
}  // namespace vantora::service
