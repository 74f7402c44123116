// A managed session in the lab, killed: the managed start host (vantora-managed-start-host) runs
// in "machine" with the crash guard armed and the egress filter bound over it, its engine double's
// tunnel a real tun link carried to the far side in "internet". It is held at a point of its start,
// its running session or its close and killed with SIGKILL; a program keeps sending to the far
// host from before the kill until the recovery, and the kernel's leak counter sees nothing leave
// outside the tunnel. The offline guard tool then recovers the owned network and releases the
// guard inside "machine", and the direct path is back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/managedtun/startup_error.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/controller.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "testing/engines/engines_fixture.h"
#include "testing/httpserver/test_ca.h"
#include "testing/leaklab/far_side.h"
#include "testing/leaklab/lab.h"
#include "testing/leaklab/mirror_follower.h"
#include "testing/leaklab/session_test_support.h"
#include "testing/managedtun/managed_start_host.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::testing::leaklab {
namespace {

namespace fsys = std::filesystem;
namespace crashguard = networkhost::crashguard;

constexpr char kSessionID[] = "tx-00112233445566778899aabbccddeeff";

class ManagedLabKillTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    root_ = std::make_unique<platform::machine_test::TempMachineRoot>();
    data_ = crashguard::testing::MakeDataFolder(temp_.path() / "ProgramData");
    program_data_ = std::make_unique<ScopedEnv>("ProgramData", (temp_.path() / "ProgramData").string());
    Result<TestCa> probe_ca = TestCa::Create("Probe CA");
    ASSERT_TRUE(probe_ca) << probe_ca.error().Text();

    lab_ = std::make_unique<LeakLab>();
    far_ = std::make_unique<LabFarSide>(*lab_, *probe_ca);
    app_ = lab_->InstallProbe("bin/app");
    ASSERT_TRUE(InstallTestEngines(engines_));
    fsys::create_directories(record_);
    std::ofstream(engines_ / "mihomo.double.json")
        << nlohmann::json{{"machine_root", root_->path().string()},
                          {"record_dir", record_.string()},
                          {"cgroup", lab_->AppCgroupFolder(engines_ / "mihomo").string()}}
               .dump();
    // Every managed link is the tunnel: its name is the session's own.
    lab_->UseTunnel("VNL*", engines_ / "mihomo", kInternetAddress, kTunnelServerPort);

    // The guard, armed as the service leaves it: its journal and its four rules.
    auto journal = crashguard::CrashGuardJournal::Open(data_ / crashguard::kCrashGuardJournalName);
    ASSERT_TRUE(journal);
    ASSERT_TRUE((*journal)->WriteIntent(crashguard::testing::GoodRecord()));
    ASSERT_TRUE(crashguard::NewNativeCrashGuardBackend()->InstallAtomic(
        Context::Background(), crashguard::testing::GoodRecord()));
    follower_ = std::make_unique<MirrorFollower>(*lab_);
  }

  void TearDown() override {
    EndFollowedSession(host_, follower_);
    far_.reset();
    lab_.reset();
    program_data_.reset();
    root_.reset();
  }

  ProbeResult ToFar(const std::string& protocol) { return ProbeFar(*lab_, app_, protocol); }

  std::optional<pid_t> EnginePid() const {
    std::ifstream file(record_ / "pid");
    pid_t pid = 0;
    if (!(file >> pid)) return std::nullopt;
    return pid;
  }

  static size_t Filters() { return StoreFilters(); }

  std::unique_ptr<platform::machine_test::TempMachineRoot> root_;
  fs::TestTempDir temp_;
  fsys::path data_;
  std::unique_ptr<ScopedEnv> program_data_;
  fsys::path engines_ = temp_.path() / "engines";
  fsys::path record_ = temp_.path() / "record";
  std::unique_ptr<LeakLab> lab_;
  std::unique_ptr<LabFarSide> far_;
  std::unique_ptr<MirrorFollower> follower_;
  fsys::path app_;
  LabProcess host_;
};

TEST_P(ManagedLabKillTest, NothingLeavesOutsideTheTunnelUntilRecovery) {
  const std::string point(GetParam());
  const managedtun::testing::ManagedStartHostArgs args{
      .engines = engines_,
      .work = temp_.path() / "work",
      .data = data_,
      .endpoint = kInternetAddress,
      .pause = point,
      .netns = "",
      .guard_session = kSessionID,
      // The double carries its tunnel to the far side over TCP.
      .protocol = 6};
  host_ = lab_->Start(VANTORA_MANAGED_START_HOST, args.Argv());
  ASSERT_EQ(host_.Line(), "paused " + point);
  ASSERT_TRUE(follower_->Sync());
  if (point == managedtun::testing::kHostReady) {
    // The session carries the other programs' traffic to the far host through its tunnel.
    const uint64_t tunneled = lab_->Tunneled();
    const ProbeResult through = ToFar("udp");
    EXPECT_EQ(through.exit_code, kProbeReached) << through.output;
    EXPECT_GT(lab_->Tunneled(), tunneled);
    EXPECT_GE(far_->TunnelStreams(), 1u);
  }
  const uint64_t leaked = lab_->Leaked();
  // From here until the recovery a program keeps sending to the far host.
  LabProcess stream = StartFarStream(*lab_, app_);
  ASSERT_NO_FATAL_FAILURE(KillHostAndEngine(host_, EnginePid()));
  ASSERT_TRUE(follower_->Sync());
  EXPECT_GT(Filters(), 0u);
  ExpectFarRefused(*lab_, app_);
  stream.Kill();
  EXPECT_EQ(lab_->Leaked(), leaked);

  // The offline tool gives the owned network back and releases the guard, in "machine" and with
  // no host process in sight.
  const platform::machine_test::ProgramResult released = platform::machine_test::RunProgram(
      "/usr/sbin/ip",
      {"ip", "netns", "exec", lab_->machine(), "unshare", "--pid", "--fork", "--mount-proc",
       VANTORA_GUARD_BINARY, "-mode=release", "-recover-network",
       "-confirmation=" + std::string(crashguard::kReleaseConfirmation)});
  ASSERT_EQ(released.exit_code, 0) << released.out << released.err;
  ASSERT_TRUE(follower_->Sync());
  EXPECT_EQ(Filters(), 0u);
  for (const char* journal : {"network.recovery.json", "network.recovery.json.adapter.json",
                              "network.filter.recovery.json", "network.crash-guard.json"}) {
    EXPECT_FALSE(fsys::exists(data_ / journal)) << journal;
  }
  const ProbeResult direct = ToFar("udp");
  EXPECT_EQ(direct.exit_code, kProbeReached) << direct.output;
  EXPECT_GT(lab_->Leaked(), leaked);
}

// Before the engine (the start-up permit alone), with the engine and its adapter but no routes,
// with the routes and the start-up permit, with the routes and the filter, the running session,
// and in its close with the routes gone and the engine still running, and with the engine gone.
INSTANTIATE_TEST_SUITE_P(Points, ManagedLabKillTest,
                         ::testing::Values(managedtun::kStageEngineStart,
                                           managedtun::kStageProxyHealthInitial,
                                           managedtun::kStageFilterPromote,
                                           managedtun::kStageProxyHealthGuarded,
                                           managedtun::testing::kHostReady, "close_engine",
                                           "close_adapter"),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace vantora::testing::leaklab
