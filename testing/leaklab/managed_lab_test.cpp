// A managed session in the lab, killed: the managed start host (vantora-managed-start-host) runs
// in "machine" with the crash guard armed and the egress filter bound over it, its engine double's
// tunnel a real tun link carried to the far side in "internet". It is held at a point of its start,
// its running session or its close and killed with SIGKILL; a program keeps sending to the far
// host from before the kill until the recovery, and the kernel's leak counter sees nothing leave
// outside the tunnel. The offline guard tool then recovers the owned network and releases the
// guard inside "machine", and the direct path is back.
//
// The same program as a host serving managed tunnel operations under strict shutdown, with the
// guard armed and each start's egress filter bound over it as the service runs them: with a
// tunnel up it is stopped (TERM), stopped with its stop budget running out, or killed while it
// serves or at a step of its strict close. Whichever way it ends the guard stays armed (its rules
// on "machine"'s tables refuse the far host and nothing leaves outside the tunnel); then the next
// host's start under the guard, or the offline tool run as its own program, gives the network
// back, and the next host proves the earlier operation closed.
#include <gtest/gtest.h>

#include <chrono>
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
#include "client/runtime/networkhost/session/lease_rules.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "testing/engines/engines_fixture.h"
#include "testing/httpserver/test_ca.h"
#include "testing/leaklab/far_side.h"
#include "testing/leaklab/lab.h"
#include "testing/leaklab/mirror_follower.h"
#include "testing/leaklab/session_test_support.h"
#include "testing/managedtun/managed_host_client.h"
#include "testing/managedtun/managed_start_host.h"
#include "testing/support/eventually.h"
#include "testing/support/lapsed_routes.h"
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

// The offline tool, as an administrator runs it with no host process in sight: recovers the owned
// network and releases the guard inside "machine". It keeps the system's clock, so it meets
// "machine" once the killed run's route leases have lapsed, as the next host does.
platform::machine_test::ProgramResult RunGuardTool(LeakLab& lab) {
  Status lapsed = OkStatus();
  RunInNamespace(lab.machine(), [&] {
    lapsed = LapseLeasedRoutes(std::chrono::seconds(networkhost::session::kLeaseLifetimeSeconds));
  });
  if (!lapsed) return {.exit_code = -1, .out = "", .err = lapsed.error().Text()};
  return platform::machine_test::RunProgram(
      "/usr/sbin/ip",
      {"ip", "netns", "exec", lab.machine(), "unshare", "--pid", "--fork", "--mount-proc",
       VANTORA_GUARD_BINARY, "-mode=release", "-recover-network",
       "-confirmation=" + std::string(crashguard::kReleaseConfirmation)});
}

// The owned network's journals and the guard's, by file name.
constexpr const char* kNetworkJournals[] = {"network.recovery.json",
                                            "network.recovery.json.adapter.json",
                                            "network.filter.recovery.json"};
constexpr char kGuardJournal[] = "network.crash-guard.json";

// The next line the managed start host says ("serving …", "closed …", "paused …", "failed …",
// "missed …"); what else reaches the lab's pipe (the error output it shares) is passed over.
std::string HostLine(LabProcess& host) {
  for (;;) {
    const std::string line = host.Line();
    if (line.empty()) return line;
    for (std::string_view word : {"serving ", "closed ", "paused ", "failed ", "missed "}) {
      if (line.starts_with(word)) return line;
    }
  }
}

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
  const platform::machine_test::ProgramResult released = RunGuardTool(*lab_);
  ASSERT_EQ(released.exit_code, 0) << released.out << released.err;
  ASSERT_TRUE(follower_->Sync());
  EXPECT_EQ(Filters(), 0u);
  for (const char* journal : kNetworkJournals) EXPECT_FALSE(fsys::exists(data_ / journal)) << journal;
  EXPECT_FALSE(fsys::exists(data_ / kGuardJournal));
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

// The serving host in "machine" under the armed guard, and a client of its control pipe. A row
// is the way the host ends ("term", "stop_budget", "running", or a step of its strict close it is
// killed at) and the recovery that follows: "_next" the next host's start under the guard,
// "_tool" the offline tool first.
class ManagedLabHostTest : public ManagedLabKillTest {
 protected:
  void SetUp() override {
    ManagedLabKillTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Placed by the administrator, as the system never makes it.
    fsys::create_directory(data_ / "managed-tun-recovery");
    fsys::permissions(data_ / "managed-tun-recovery", fsys::perms::owner_all);
  }

  std::string Ending() const {
    const std::string row(GetParam());
    return row.substr(0, row.rfind('_'));
  }
  bool ToolFirst() const { return GetParam().ends_with("_tool"); }

  // Starts a host (under the guard when `guard`) in "machine" and waits until it serves; its
  // host epoch. With `leases_lapsed` it starts once an earlier killed run's route leases have
  // lapsed, on a wall clock that far ahead, instead of waiting them out in real time.
  std::string Serve(LabProcess& host, std::string_view pause, bool guard,
                    int64_t stop_budget_ms = 0, bool leases_lapsed = false) {
    const managedtun::testing::ManagedStartHostArgs args{
        .engines = engines_,
        .work = temp_.path() / "work",
        .data = data_,
        .endpoint = kInternetAddress,
        .pause = std::string(pause),
        .netns = "",
        .guard_session = guard ? kSessionID : "",
        .protocol = 6,
        .serve = temp_.path() / "host.token",
        .stop_budget_ms = stop_budget_ms,
        .clock_ahead_ms =
            leases_lapsed ? int64_t{networkhost::session::kLeaseLifetimeSeconds} * 1000 : 0};
    host = lab_->Start(VANTORA_MANAGED_START_HOST, args.Argv());
    const std::string line = HostLine(host);
    EXPECT_TRUE(line.starts_with("serving ")) << line;
    return line.starts_with("serving ") ? line.substr(8) : "";
  }

  // The guard is armed on "machine"'s tables: the store holds filters, the far host is refused,
  // nothing left outside the tunnel since `leaked`.
  void ExpectGuardArmed(uint64_t leaked) {
    ASSERT_TRUE(follower_->Sync());
    EXPECT_GT(Filters(), 0u);
    ExpectFarRefused(*lab_, app_);
    EXPECT_EQ(lab_->Leaked(), leaked);
    EXPECT_TRUE(fsys::exists(data_ / kGuardJournal));
  }

  ScopedEnv pipe_user_{"VANTORA_PIPE_USER_SID", platform::SidForUid(kSessionUserUid).ToString()};
  managedtun::testing::ManagedHostClient client_{VANTORA_MANAGED_START_HOST,
                                                 temp_.path() / "host.token"};
};

constexpr char kRequestKey[] = "000000000000000000000000000000a1";

TEST_P(ManagedLabHostTest, TheGuardStaysArmedAndTheNextRunProvesTheOperationClosed) {
  const std::string ending = Ending();
  const bool budget = ending == "stop_budget";
  const std::string epoch =
      Serve(host_, budget ? "shutdown" : ending, /*guard=*/true, budget ? 300 : 0);
  ASSERT_FALSE(epoch.empty());
  const std::string id = client_.BeginCompleted(epoch, kRequestKey, kInternetAddress);
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(follower_->Sync());
  // The tunnel carries the other programs' traffic to the far host.
  const ProbeResult through = ToFar("udp");
  EXPECT_EQ(through.exit_code, kProbeReached) << through.output;
  const std::optional<pid_t> engine = EnginePid();

  const uint64_t leaked = lab_->Leaked();
  LabProcess stream = StartFarStream(*lab_, app_);
  if (ending == "term") {
    // Stopped: the strict close shuts the tunnel down and records its closure.
    ::kill(host_.pid(), SIGTERM);
    EXPECT_EQ(HostLine(host_), "closed ok");
    EXPECT_EQ(host_.Wait(), 0);
    for (const char* journal : kNetworkJournals) {
      EXPECT_FALSE(fsys::exists(data_ / journal)) << journal;
    }
  } else if (budget) {
    // The tunnel's shutdown never returns: the close cannot be proven within the budget, whether
    // it ran out before the shutdown was reached or while it held.
    ::kill(host_.pid(), SIGTERM);
    std::string line = HostLine(host_);
    if (line == "paused shutdown") line = HostLine(host_);
    EXPECT_EQ(line, "closed strict_host_shutdown_unconfirmed");
    EXPECT_EQ(host_.Wait(), 1);
    EXPECT_TRUE(fsys::exists(data_ / "network.recovery.json"));
  } else {
    if (ending != "running") {
      ::kill(host_.pid(), SIGTERM);
      ASSERT_EQ(HostLine(host_), "paused " + ending);
    }
    ASSERT_NO_FATAL_FAILURE(KillHostAndEngine(host_, engine));
  }
  if (engine) {
    ASSERT_TRUE(Eventually([&] { return ProcessGone(*engine); }));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectGuardArmed(leaked));
  stream.Kill();
  EXPECT_EQ(lab_->Leaked(), leaked);

  bool guard = true;
  if (ToolFirst()) {
    const platform::machine_test::ProgramResult released = RunGuardTool(*lab_);
    ASSERT_EQ(released.exit_code, 0) << released.out << released.err;
    ASSERT_TRUE(follower_->Sync());
    EXPECT_EQ(Filters(), 0u);
    EXPECT_FALSE(fsys::exists(data_ / kGuardJournal));
    const ProbeResult direct = ToFar("udp");
    EXPECT_EQ(direct.exit_code, kProbeReached) << direct.output;
    // Released, the machine has no guard to run the next host under.
    guard = false;
  }

  // The next host gives back whatever the earlier run left and proves its operation closed.
  LabProcess next;
  const std::string later = Serve(next, "never", guard, 0, /*leases_lapsed=*/true);
  ASSERT_FALSE(later.empty());
  for (const char* journal : kNetworkJournals) EXPECT_FALSE(fsys::exists(data_ / journal)) << journal;
  const nlohmann::json proof = client_.Proof(epoch, kRequestKey, later);
  EXPECT_EQ(proof["outcome"], "closed") << proof.dump();
  EXPECT_EQ(proof["operationId"], id);
  if (guard) {
    ASSERT_NO_FATAL_FAILURE(ExpectGuardArmed(lab_->Leaked()));
  }
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(HostLine(next), "closed ok");
  EXPECT_EQ(next.Wait(), 0);
}

std::vector<std::string_view> HostRows() {
  static const std::vector<std::string> rows = [] {
    std::vector<std::string> all;
    for (std::string_view ending : {"term", "stop_budget", "running", "shutdown", "close_routes",
                                    "close_engine", "close_adapter", "close_filter",
                                    "close_intent", "record_closure"}) {
      for (std::string_view recovery : {"_next", "_tool"}) {
        all.push_back(std::string(ending) + std::string(recovery));
      }
    }
    return all;
  }();
  return {rows.begin(), rows.end()};
}

INSTANTIATE_TEST_SUITE_P(Endings, ManagedLabHostTest, ::testing::ValuesIn(HostRows()),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace vantora::testing::leaklab
