// The real vantora-core under the emulated manager: its "--service-host" as the child of the
// service wrapper, and "vantora-core --service" itself.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/platform/scm/scm_harness.h"
#include "client/runtime/platform/scm/service_table.h"
#include "client/runtime/platform/systools/systools.h"
#include "client/runtime/service/network_mode.h"
#include "testing/identity/identity_test_support.h"
#include "testing/service/service_test_support.h"

namespace vantora::service {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ReadFile;

constexpr char kCoreServiceName[] = "VantoraNetworkHost";

std::filesystem::path CoreBinary() {
  const char* dir = std::getenv("VANTORA_BINARY_DIR");
  if (dir == nullptr) return {};
  return std::filesystem::path(dir) / "client/runtime/cmd/vantora-core/vantora-core";
}

class ServiceWithRealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = CoreBinary();
    if (core_.empty() || !std::filesystem::exists(core_)) {
      GTEST_SKIP() << "vantora-core is not built in this tree (" << core_
                   << "); build the vantora-core target to run this test";
    }
    ASSERT_TRUE(platform::EnsurePipeFolder());
    ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  }

  // Runs the service from `service_program` until the host's token appears, stops it, and
  // checks that the run ended cleanly.
  void RunAndStop(const std::filesystem::path& service_program,
                  const platform::ScmStartOptions& options) {
    ASSERT_TRUE(platform::InstallService(
        kCoreServiceName, {"Vantora", "\"" + service_program.string() + "\" --service"}));
    ASSERT_TRUE(scm_.Start(kCoreServiceName, options));
    ASSERT_TRUE(Eventually(
        [&] {
          auto s = platform::QueryService(kCoreServiceName);
          return s &&
                 (s->status.state == platform::kServiceRunning || scm_.Pid(kCoreServiceName) == 0);
        },
        30s));
    ASSERT_TRUE(scm_.WaitForState(kCoreServiceName, platform::kServiceRunning, 1s))
        << ReadFile(install_.data() / "service-startup.log");
    const std::filesystem::path data = install_.data();
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(data / "host.token"); }, 60s))
        << ReadFile(data / "service-host.log");

    ASSERT_TRUE(scm_.Stop(kCoreServiceName));
    auto stopped = scm_.WaitForState(kCoreServiceName, platform::kServiceStopped, 120s);
    ASSERT_TRUE(stopped) << stopped.error().Text();
    EXPECT_EQ(stopped->status.win32_exit_code, 0u) << ReadFile(data / "service-host.log");
    const auto statuses = scm_.Statuses(kCoreServiceName);
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(statuses[1].state, platform::kServiceRunning);
    EXPECT_EQ(statuses[1].accepts, 0x45u);
    EXPECT_EQ(statuses[2].state, platform::kServiceStopPending);
    EXPECT_EQ(statuses[2].check_point, 1u);
    EXPECT_EQ(install_.Markers(), std::vector<std::string>{"service.clean_exit"});
  }

  // vantora-core loads its verb module from its own folder, so a copy of the program needs one.
  void CopyVerbModule(const std::filesystem::path& folder) {
    const std::filesystem::path module = core_.parent_path() / "vantora-core-verbs.so";
    std::filesystem::copy_file(module, folder / module.filename());
  }

  // vantora-core with its module and owner.sid in `folder`, as an installation leaves them.
  std::filesystem::path InstallCore(const std::filesystem::path& folder) {
    const std::filesystem::path program = folder / "vantora-core";
    std::filesystem::copy_file(core_, program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    CopyVerbModule(folder);
    testing::WriteFile(folder / "owner.sid", testing::TestUserSid() + "\n");
    return program;
  }

  platform::ScmStartOptions Options() {
    platform::ScmStartOptions options;
    options.environment_overrides["ProgramData"] = install_.program_data().string();
    return options;
  }

  std::filesystem::path core_;
  platform::testing::ScopedMachineRoot root_;
  testing::ServiceInstall install_;
  platform::EmulatedScm scm_;
};

TEST_F(ServiceWithRealCore, TheRealHostServesAsTheWrappersChildAndStopsCleanly) {
  install_.WriteOwnerSid(testing::TestUserSid() + "\n");
  const std::filesystem::path host = install_.install() / "vantora-core-host";
  std::filesystem::copy_file(core_, host);
  CopyVerbModule(install_.install());
  std::filesystem::permissions(host, std::filesystem::perms(0755));
  platform::ScmStartOptions options = Options();
  options.environment_overrides["VANTORA_TEST_HOST_CHILD"] = host.string();
  RunAndStop(install_.program(), options);
}

TEST_F(ServiceWithRealCore, VantoraCoreRunsAsTheServiceAndStopsCleanly) {
  platform::testing::ScopedTempDir real_install;
  RunAndStop(InstallCore(real_install.path()), Options());
}

// The product's protected mode: a trusted protected opt-in marker alone selects it, and the
// product has no native policy acceptance, so the service refuses the mode with the gate's code
// before anything of it exists: stopped with exit code 1, never running, no data folder, no line
// in a log, no child, no launch pipe.
TEST_F(ServiceWithRealCore, VantoraCoreRefusesTheProtectedModeBeforeAnythingStarts) {
  platform::testing::ScopedTempDir real_install;
  const std::filesystem::path program = InstallCore(real_install.path());
  testing::WriteFile(real_install.path() / kProtectedTunMarkerFile,
                     std::string(kProtectedTunMarker) + "\n");
  std::filesystem::permissions(real_install.path() / kProtectedTunMarkerFile,
                               std::filesystem::perms(0644));
  // The marker is trusted: an acceptance would admit the mode; the product's refusal is the gate's.
  EXPECT_EQ(SelectNetworkMode(true, real_install.path(), [] { return OkStatus(); }).value_or(""),
            "protected_tun");
  Result<std::string> refused = SelectNetworkMode(true, real_install.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "protected_tun_native_policy_acceptance_required");

  ASSERT_TRUE(platform::InstallService(kCoreServiceName,
                                       {"Vantora", "\"" + program.string() + "\" --service"}));
  ASSERT_TRUE(scm_.Start(kCoreServiceName, Options()));
  auto stopped = scm_.WaitForState(kCoreServiceName, platform::kServiceStopped, 60s);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  ASSERT_TRUE(scm_.WaitForExit(kCoreServiceName, 60s));
  EXPECT_EQ(stopped->status.win32_exit_code, 1u);
  for (const platform::ServiceStatus& s : scm_.Statuses(kCoreServiceName)) {
    EXPECT_NE(s.state, platform::kServiceRunning);
    EXPECT_NE(s.state, platform::kServiceStopPending);
  }
  EXPECT_FALSE(std::filesystem::exists(install_.data()));
  std::error_code ec;
  for (const auto& pipe : std::filesystem::directory_iterator(platform::MachinePath("pipes"), ec)) {
    EXPECT_FALSE(pipe.path().filename().string().starts_with("vantora-launch")) << pipe.path();
  }
}

}  // namespace
}  // namespace vantora::service
