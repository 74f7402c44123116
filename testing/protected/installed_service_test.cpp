// The installed protected service through the real service wrapper under the emulated Service
// Control Manager, with the deployment switch cleared (the native policy acceptance stood in by
// one that admits the mode): the service's mode choice takes the protected mode, the installed
// parent seals the install folder's deployment, starts the child from the core image with the
// product's runner over the placed configuration, and reports running once the child is proven
// ready; the child serves the control pipe; Interrogate re-proves it; Stop asks the child to stop
// over the stop channel, the parent retires it and the network retirement audit finds the machine
// as it was, and the service stops with exit code 0 and a clean exit recorded.
#include "testing/protected/installed_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/protected/launch_names.h"
#include "client/runtime/protected/stop_channel.h"
#include "testing/identity/identity_test_support.h"
#include "testing/protectedtun/valid_configuration.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

namespace stdfs = std::filesystem;
namespace seed = networkhost::inventory::testing;
using namespace std::chrono_literals;

// Bounds only a hang reaches.
constexpr auto kBound = 120s;

// The processes that run `image` now: "<pid>: <command line>".
std::vector<std::string> ProcessesRunning(const stdfs::path& image) {
  std::vector<std::string> pids;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    const stdfs::path exe = stdfs::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec || exe != image) continue;
    std::string command = fs::TestTempDir::Read(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    pids.push_back(entry.path().filename().string() + ": " + command);
  }
  return pids;
}

class InstalledServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    // The machine's network as the audit observes it before and after the child.
    constexpr char kEth[] = "6b29fc40-ca47-1067-b31d-00dd010662da";
    seed::SeedMachine(nlohmann::json::array({seed::Nic(12, kEth)}),
                      nlohmann::json::array({seed::Address(12, "192.168.1.10/24")}),
                      nlohmann::json::array({seed::RouteRow("0.0.0.0/0", 12, "192.168.1.1"),
                                             seed::RouteRow("192.168.1.0/24", 12)}),
                      nlohmann::json::array({seed::Device("PCI\\ETH", seed::Braced(kEth))}));
    ASSERT_TRUE(service_.Place());
    service_.TellChild(/*product_runner=*/true);
    service_.PlaceConfiguration(::vantora::testing::kValidProtectedTunConfiguration);
    ASSERT_TRUE(service_.ArmGuard(networkhost::crashguard::testing::GoodRecord()));
  }

  std::vector<uint32_t> States() {
    std::vector<uint32_t> states;
    for (const platform::ServiceStatus& s :
         service_.scm().Statuses(platform::kVantoraServiceName)) {
      states.push_back(s.state);
    }
    return states;
  }

  platform::testing::ScopedMachineRoot machine_;
  testing::InstalledProtectedService service_{VANTORA_PROTECTED_SERVICE_DOUBLE,
                                              platform::SidForUid(4242).ToString()};
};

TEST_F(InstalledServiceTest, TheParentRunsTheChildUntilTheStopAndRetiresIt) {
  ASSERT_TRUE(service_.Start());
  Result<platform::ServiceRecord> running = service_.WaitRunning(kBound);
  ASSERT_TRUE(running) << running.error().Text() << "\n" << service_.StartupLog();
  EXPECT_EQ(running->status.accepts,
            platform::kServiceAcceptStop | platform::kServiceAcceptShutdown);
  // The child runs from the core image and serves the control pipe under its published token.
  EXPECT_TRUE(stdfs::exists(service_.Data() / "host.token"));
  // The service and its child (with the keeper of the child's own job, a fork of it).
  const std::vector<std::string> running_image = ProcessesRunning(service_.Image());
  auto count = [&](std::string_view verb) {
    return std::count_if(running_image.begin(), running_image.end(),
                         [&](const std::string& p) { return p.find(verb) != std::string::npos; });
  };
  EXPECT_EQ(count(" --service "), 1) << ::testing::PrintToString(running_image);
  // Its command line as every account reads it names none of its arguments.
  EXPECT_EQ(count(" --protected-"), 0) << ::testing::PrintToString(running_image);
  EXPECT_GE(running_image.size(), 2u) << ::testing::PrintToString(running_image);
  Result<host::Response> identity = service_.Ask("host_identity", "", "");
  ASSERT_TRUE(identity) << identity.error().Text();
  EXPECT_TRUE(identity->ok) << identity->error << "\n" << service_.StartupLog();

  // Interrogation re-proves the child before running is reported again.
  const size_t reported = States().size();
  ASSERT_TRUE(
      service_.scm().Control(platform::kVantoraServiceName, platform::kServiceControlInterrogate));
  Result<uint32_t> code = Error("not stopped");
  ASSERT_TRUE(service_.Stop());
  code = service_.WaitStopped(kBound);
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0u) << service_.StartupLog();

  std::vector<uint32_t> states = States();
  EXPECT_GT(states.size(), reported);
  // Start pending, running (again after the interrogation), stop pending, stopped.
  EXPECT_EQ(states.front(), platform::kServiceStartPending);
  EXPECT_GE(std::count(states.begin(), states.end(), platform::kServiceRunning), 2);
  EXPECT_NE(std::find(states.begin(), states.end(), platform::kServiceStopPending), states.end());
  EXPECT_EQ(states.back(), platform::kServiceStopped);
  // The child stopped over the stop channel and was retired: its token is gone, no process runs
  // the image, and the run ended cleanly.
  EXPECT_FALSE(stdfs::exists(service_.Data() / "host.token"));
  EXPECT_EQ(ProcessesRunning(service_.Image()), std::vector<std::string>{});
  EXPECT_TRUE(stdfs::exists(service_.Data() / "service.clean_exit"));
  EXPECT_FALSE(stdfs::exists(service_.Data() / "service.active"));
  EXPECT_FALSE(stdfs::exists(service_.Data() / "service-startup.log")) << service_.StartupLog();
}

// The launch pipe's name every launch pipe of the child is made from, wherever it appears in
// `text`: the prefix and 64 lower-case hexadecimal characters.
std::vector<std::string> LaunchPipeNames(std::string_view text) {
  constexpr std::string_view kBare = "vantora-launch-v1-";
  std::vector<std::string> names;
  for (size_t at = text.find(kBare); at != std::string_view::npos;
       at = text.find(kBare, at + 1)) {
    const std::string_view hex = text.substr(at + kBare.size(), 64);
    if (hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      names.push_back(std::string(kLaunchPipePrefix) + std::string(hex));
    }
  }
  return names;
}

// A second local account attacks the running service as it could while the child's command line
// showed its launch pipe: it reads every process's command line for a launch pipe name, from
// which it would derive the stop pipe's name and serve a pipe of its own there; the child's stop
// watcher, finding no parent at the other end, would then end the child. The account finds no
// name; the child serves on, and the service stops cleanly over the stop channel.
TEST_F(InstalledServiceTest, ASecondAccountFindsNoPipeNameToStopTheChildWith) {
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_TRUE(service_.Start());
  Result<platform::ServiceRecord> running = service_.WaitRunning(kBound);
  ASSERT_TRUE(running) << running.error().Text() << "\n" << service_.StartupLog();

  // The account reads the command lines of the service's processes (found here by their image;
  // other tests running beside this one start processes of their own with such names, and any
  // process may end while it is read).
  std::vector<stdfs::path> command_lines;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    if (stdfs::read_symlink(entry.path() / "exe", link_ec) == service_.Image() && !link_ec) {
      command_lines.push_back(entry.path() / "cmdline");
    }
  }
  ASSERT_GE(command_lines.size(), 2u);
  // Only reads and exits: the forked account's process takes no lock this process may hold.
  const int found = platform::testing::RunAs(*other, [&command_lines] {
    int names = 0;
    for (const stdfs::path& path : command_lines) {
      std::ifstream in(path, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (text.empty()) return -1;  // unreadable to the account: the check would prove nothing
      for (const std::string& name : LaunchPipeNames(text)) {
        names += WindowsV1StopPipeName(name) ? 1 : 0;
      }
    }
    return names;
  });
  EXPECT_EQ(found, 0);
  Result<host::Response> identity = service_.Ask("host_identity", "", "");
  ASSERT_TRUE(identity) << identity.error().Text();
  EXPECT_TRUE(identity->ok) << identity->error << "\n" << service_.StartupLog();
  ASSERT_TRUE(service_.Stop());
  Result<uint32_t> code = service_.WaitStopped(kBound);
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0u) << service_.StartupLog();
}

// A start that cannot be confirmed ends the service with exit code 1 and no child left: a host
// token left in the data folder fails the parent's authority before any child exists; a deployment
// whose manifest is missing fails the preparation, before the service loop reports anything.
TEST_F(InstalledServiceTest, AStartThatCannotBeConfirmedStopsWithExitCodeOne) {
  struct Row {
    const char* name;
    std::function<void()> spoil;
    bool loop_ran;
  };
  const std::vector<Row> rows = {
      {"leftover host token",
       [&] { fs::TestTempDir::Write(service_.Data() / "host.token", std::string(64, 'a')); }, true},
      {"no manifest", [&] { stdfs::remove(service_.Install() / "service-deployment.json"); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.spoil();
    ASSERT_TRUE(service_.Start());
    Result<uint32_t> code = service_.WaitStopped(kBound);
    ASSERT_TRUE(code) << code.error().Text();
    EXPECT_EQ(*code, 1u);
    const std::vector<uint32_t> states = States();
    EXPECT_EQ(std::count(states.begin(), states.end(), platform::kServiceRunning), 0);
    EXPECT_EQ(std::count(states.begin(), states.end(), platform::kServiceStopPending),
              row.loop_ran ? 1 : 0);
    EXPECT_EQ(ProcessesRunning(service_.Image()), std::vector<std::string>{});
    EXPECT_FALSE(stdfs::exists(service_.Data() / "service.clean_exit"));
    ASSERT_TRUE(service_.Place());
    stdfs::remove(service_.Data() / "host.token");
  }
}

}  // namespace
}  // namespace vantora::protecteddeploy
