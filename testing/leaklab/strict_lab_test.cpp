// A whole strict session in the lab: the host as a process of its own in "machine", built by the
// real assembly with the Xray TUN double as its core, whose tunnel is a real tun device carried
// to the far side in "internet". The engine reaches its server; every other process reaches the
// internet only through the tunnel; and the host killed at each stage of connect, run and stop
// lets nothing out until the next host recovers or the guard tool releases the guard.
//
// The mirror follows the filter store on its own (each commit) and is brought up to date at each
// checkpoint before anything is sent or counted; the leak counter is the kernel's, so it sees
// every packet that got out at any moment, not only those the checks sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/controller.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/networkhost/protection/overlay.h"
#include "client/runtime/platform/identity/service_sid.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "client/runtime/vuru/engine/xray_test_support.h"
#include "client/runtime/vuru/import/prepare.h"
#include "client/runtime/vuru/session/status.h"
#include "client/runtime/vuru/session/update_resume.h"
#include "testing/host/host_test_support.h"
#include "testing/host/vuru_e2e_support.h"
#include "testing/host/vuru_work_test_support.h"
#include "testing/httpserver/http_server.h"
#include "testing/leaklab/far_side.h"
#include "testing/leaklab/lab.h"
#include "testing/leaklab/mirror_follower.h"
#include "testing/leaklab/session_test_support.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"

namespace vantora::testing::leaklab {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint32_t kUserUid = kSessionUserUid;
// The account the DHCP client runs as in the lab (its service SID has no account here).
constexpr uint32_t kDhcpUid = 4444;
constexpr auto kProcessWait = 20s;

class StrictLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    ASSERT_NO_FATAL_FAILURE(work_.Make(temp_.path()));
    Result<TestCa> probe_ca = TestCa::Create("Probe CA");
    ASSERT_TRUE(probe_ca) << probe_ca.error().Text();
    ASSERT_TRUE(probe_ca->Save(temp_.path() / "probe-ca.pem", temp_.path() / "probe-ca.key"));

    lab_ = std::make_unique<LeakLab>();
    // The double runs as the host does, root: the engine service's account in this lab.
    lab_->MapSid(platform::ServiceSid(networkhost::protection::kEngineServiceName).value(), 0);
    lab_->MapSid(platform::ServiceSid(networkhost::protection::kDhcpServiceName).value(), kDhcpUid);
    far_ = std::make_unique<LabFarSide>(*lab_, *probe_ca);
    app_ = lab_->InstallProbe("bin/app");

    vuru::testing::InstallXrayDouble(engines_);
    fsys::create_directories(record_);
    vuru::testing::WriteText(engines_ / "xray.double.json",
                             json{{"machine_root", env_.root().string()},
                                  {"record_dir", record_.string()},
                                  {"cgroup", lab_->AppCgroupFolder(engines_ / "xray").string()}}
                                 .dump());
    lab_->UseTunnel(std::string(vuru::kVuruAdapterName), engines_ / "xray", kInternetAddress,
                    kTunnelServerPort);

    // The subscription backend on "machine"'s loopback, naming the tunnel server.
    RunInNamespace(lab_->machine(), [this] {
      Result<HttpsTestServer> https =
          HttpsTestServer::Start({"sub.vantora.app", "sub.vantora.net"});
      if (!https) return;
      fs::TestTempDir::Write(temp_.path() / "backend-ca.pem", https->ca.CertificatePem());
      backend_ = std::move(https->server);
    });
    ASSERT_TRUE(backend_);
    backend_->Handle("GET", host::e2e::kSubscriptionPath,
                     Reply::Text(200, host::e2e::SubscriptionProfile(kTunnelServerPort)));
    ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer(
        host::e2e::kServerHost, {*netaddr::Address::Parse(kInternetAddress)}));
    follower_ = std::make_unique<MirrorFollower>(*lab_);
  }

  void TearDown() override {
    EndFollowedSession(host_, follower_);
    if (backend_) backend_->Stop();
    far_.reset();
    lab_.reset();
  }

  std::vector<std::string> HostArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{engines_.string(),
                                  work_.path.string(),
                                  VANTORA_CORE_BINARY,
                                  (temp_.path() / "probe-ca.pem").string(),
                                  (temp_.path() / "backend-ca.pem").string(),
                                  std::to_string(backend_->port())};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  LabProcess StartHost(std::vector<std::string> extra = {}) {
    return lab_->Start(VANTORA_VURU_E2E_HOST, HostArgs(std::move(extra)));
  }

  // A strict session connected in a host of its own.
  void ConnectStrict() {
    host_ = StartHost();
    ASSERT_EQ(host_.Line(), vuru::kStateConnected);
    ASSERT_TRUE(follower_->Sync());
  }
  // A program sending datagrams to the far host until it is killed.
  LabProcess StartStream() { return StartFarStream(*lab_, app_); }
  // The service's stop: the host shuts its session down (a strict guard stays) and ends.
  void ShutDownHost() {
    ASSERT_TRUE(host_.Send("shutdown"));
    ASSERT_EQ(host_.Line(), "shut down");
    EXPECT_EQ(host_.Wait(), 0);
    ASSERT_TRUE(follower_->Sync());
  }
  // The installer's upgrade cleanup, run with the install folder as the installer runs it: its
  // proof, once it ended with `exit_code`.
  json UpgradeCleanup(int exit_code = 0) {
    LabProcess cleanup =
        lab_->Start(VANTORA_CORE_BINARY, {"--vuru-upgrade-cleanup", temp_.path().string()});
    const std::string proof = cleanup.Line();
    EXPECT_EQ(cleanup.Wait(), exit_code) << proof;
    EXPECT_TRUE(follower_->Sync());
    json parsed = json::parse(proof, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << proof;
    return parsed;
  }

  // A probe from an ordinary program in "machine" to the far host.
  ProbeResult ToFar(const std::string& protocol) { return ProbeFar(*lab_, app_, protocol); }

  // The core the double recorded at its start, when one started.
  std::optional<pid_t> CorePid() const {
    std::error_code ec;
    if (!fsys::exists(record_ / "pid", ec)) return std::nullopt;
    return static_cast<pid_t>(std::stol(vuru::testing::FileText(record_ / "pid")));
  }

  static size_t Filters() { return StoreFilters(); }

  host::testing::HostFixtureEnv env_;
  fs::TestTempDir temp_;
  host::testing::VuruWorkFolder work_;
  fsys::path engines_ = temp_.path() / "engines";
  fsys::path record_ = temp_.path() / "record";
  std::unique_ptr<LeakLab> lab_;
  std::unique_ptr<LabFarSide> far_;
  std::unique_ptr<HttpServer> backend_;
  std::unique_ptr<MirrorFollower> follower_;
  fsys::path app_;
  LabProcess host_;
};

TEST_F(StrictLabTest, StrictSessionCarriesEveryOtherProcessThroughTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(ConnectStrict());

  // The engine reached its server, and the health probes came back through its tunnel from the
  // answerers behind the far side (the probe round trusts only their CA).
  EXPECT_GE(far_->TunnelStreams(), 1u);
  EXPECT_GT(far_->ProbeRequests(), 0u);
  EXPECT_EQ(lab_->Leaked(), 0u);

  // Other processes reach the internet host through the tunnel alone.
  const uint64_t tunneled = lab_->Tunneled();
  const uint64_t carried = far_->TunnelPackets();
  const ProbeResult udp = ToFar("udp");
  EXPECT_EQ(udp.exit_code, kProbeReached) << udp.output;
  const ProbeResult tcp = ToFar("tcp");
  EXPECT_EQ(tcp.exit_code, kProbeReached) << tcp.output;
  EXPECT_EQ(far_->FarEchoDatagrams(), 1u);
  EXPECT_TRUE(Eventually([&] { return far_->FarConnections() == 1; }, kProcessWait));
  EXPECT_GT(lab_->Tunneled(), tunneled);
  EXPECT_GT(far_->TunnelPackets(), carried);
  // What the tunnel does not route (the uplink's own network) stays in: the guard holds.
  const ProbeResult on_link = lab_->Run(app_, kUserUid, {"udp", kInternetAddress, "7", "500"});
  EXPECT_EQ(on_link.exit_code, kProbeRefusedLocally) << on_link.output;
  EXPECT_EQ(lab_->EchoDatagrams(), 0u);
  // The server is open to the engine's own stream alone, not to another program.
  const uint64_t streams = far_->TunnelStreams();
  const ProbeResult to_server =
      lab_->Run(app_, kUserUid, {"tcp", kInternetAddress, std::to_string(kTunnelServerPort)});
  EXPECT_EQ(to_server.exit_code, kProbeRefusedLocally) << to_server.output;
  EXPECT_EQ(far_->TunnelStreams(), streams);
  EXPECT_EQ(lab_->Leaked(), 0u);

  // A stop takes the tunnel and the guard away: the direct path is back.
  ASSERT_TRUE(host_.Send("stop"));
  ASSERT_EQ(host_.Line(), "stopped");
  ASSERT_TRUE(follower_->Sync());
  const ProbeResult direct = ToFar("udp");
  EXPECT_EQ(direct.exit_code, kProbeReached) << direct.output;
  EXPECT_GT(lab_->Leaked(), 0u);
}

// An upgrade in strict mode between two host versions (the same build run twice): the old host
// stops as the service's stop stops it, the installer's cleanup runs between the versions, and
// the new host finds the machine protected. A program keeps sending from the old host's stop
// until the new host is up and about to connect, and the kernel's counter sees nothing leave.
TEST_F(StrictLabTest, StrictUpgradeBetweenTwoHostsLetsNothingOut) {
  ASSERT_NO_FATAL_FAILURE(ConnectStrict());
  const uint64_t leaked = lab_->Leaked();
  LabProcess stream = StartStream();

  ASSERT_NO_FATAL_FAILURE(ShutDownHost());
  EXPECT_GT(Filters(), 0u);

  // The proof reports the run's success as every success does; the guard stays for the new
  // version, as the filters show.
  EXPECT_EQ(UpgradeCleanup(), json({{"cleanupVerified", true},
                                    {"protectionReleased", true},
                                    {"rebootRequired", false},
                                    {"schema", 1}}));
  EXPECT_GT(Filters(), 0u);

  LabProcess next = StartHost({"--await-connect"});
  EXPECT_EQ(next.Line(), vuru::kStateProtected);
  ASSERT_TRUE(follower_->Sync());
  for (const char* protocol : {"tcp", "udp"}) {
    const ProbeResult probe = ToFar(protocol);
    EXPECT_EQ(probe.exit_code, kProbeRefusedLocally) << probe.output;
  }
  stream.Kill();
  EXPECT_EQ(lab_->Leaked(), leaked);

  // The new version connects, and other programs reach the far host through its tunnel.
  ASSERT_TRUE(next.Send("connect"));
  ASSERT_EQ(next.Line(), vuru::kStateConnected);
  host_ = std::move(next);
  ASSERT_TRUE(follower_->Sync());
  const uint64_t tunneled = lab_->Tunneled();
  const ProbeResult through = ToFar("udp");
  EXPECT_EQ(through.exit_code, kProbeReached) << through.output;
  EXPECT_GT(lab_->Tunneled(), tunneled);
}

// The same upgrade as the self-update carries it out: the host records its session before the
// update as it does for update.apply, the service's stop ends it, the installer's cleanup keeps
// the guard (the record says strict), and the new host resumes the session by itself under the
// guard the old one left, never lifting it. A program sends from before the old host's stop
// until the new tunnel carries it, and the kernel's counter sees nothing leave in between.
TEST_F(StrictLabTest, AnUpdateResumesTheStrictSessionUnderTheGuardItKept) {
  ASSERT_NO_FATAL_FAILURE(ConnectStrict());
  const uint64_t leaked = lab_->Leaked();
  LabProcess stream = StartStream();

  ASSERT_TRUE(host_.Send("update"));
  ASSERT_EQ(host_.Line(), "saved");
  const std::string record = fs::TestTempDir::Read(work_.path / vuru::kVuruUpdateResumeFile);
  EXPECT_EQ(record.find(host::e2e::kSubscriptionPath), std::string::npos) << record;
  ASSERT_NO_FATAL_FAILURE(ShutDownHost());
  EXPECT_EQ(UpgradeCleanup().value("cleanupVerified", false), true);
  EXPECT_GT(Filters(), 0u);
  EXPECT_EQ(lab_->Leaked(), leaked);

  const uint64_t tunneled = lab_->Tunneled();
  host_ = StartHost({"--resume"});
  EXPECT_EQ(host_.Line(), vuru::kStateProtected);
  ASSERT_EQ(host_.Line(), vuru::kStateConnected);
  ASSERT_TRUE(follower_->Sync());
  EXPECT_FALSE(fsys::exists(work_.path / vuru::kVuruUpdateResumeFile));
  // The stream now travels the new tunnel; nothing of it left any other way in between.
  EXPECT_TRUE(Eventually([&] { return lab_->Tunneled() > tunneled; }, kProcessWait));
  stream.Kill();
  EXPECT_EQ(lab_->Leaked(), leaked);
}

// How a row ends the guard its killed host left behind.
enum class Recovery {
  kNextHost,   // the next host's start-up finds it, and that host releases it
  kGuardTool,  // the offline tool releases it with the host gone
};

struct KillRow {
  std::string_view at;  // a pause point, or "connected"
  bool strict;
  bool guarded;  // the killed host leaves a guard that blocks everything but loopback
  Recovery recovery;
  // Killed only once the core has its tunnel and routes up (the session has not yet found the
  // adapter, so no permit names it): the machine's traffic is routed into a tunnel the guard
  // does not open.
  bool tunnel_up = false;
};

std::string RowName(const KillRow& row) {
  return std::string(row.at) + (row.tunnel_up ? " tunnel up" : "") +
         (row.strict ? " strict" : " non-strict") +
         (row.recovery == Recovery::kNextHost ? " next host" : " guard tool");
}
void PrintTo(const KillRow& row, std::ostream* out) { *out << RowName(row); }

// The host killed (SIGKILL, no stop) at each stage of connect, while connected and at each stage
// of stop, one row a test. Where the guard was armed, nothing gets out from the kill until the
// recovery; after it, the machine's direct path is back.
constexpr KillRow kKillRows[] = {
    {"factory", true, false, Recovery::kNextHost},
    {"engine_start", true, true, Recovery::kGuardTool},
    {"owner_marker", true, true, Recovery::kNextHost},
    {"process_launch", true, true, Recovery::kGuardTool},
    {"process_pin", true, true, Recovery::kNextHost},
    {"engine_started", true, true, Recovery::kNextHost},
    {"engine_started", true, true, Recovery::kGuardTool, true},
    {"health", true, true, Recovery::kNextHost},
    {"connected", true, true, Recovery::kGuardTool},
    {"engine_stop", true, true, Recovery::kNextHost},
    {"engine_stopped", true, true, Recovery::kGuardTool},
    {"engine_started", false, false, Recovery::kNextHost},
    {"connected", false, false, Recovery::kNextHost},
};

class StrictLabKillTest : public StrictLabTest, public ::testing::WithParamInterface<KillRow> {};

TEST_P(StrictLabKillTest, HostKilledLetsNothingOutUntilRecovery) {
  const KillRow& row = GetParam();
  const bool stopping = row.at.starts_with("engine_stop");
  std::vector<std::string> options;
  if (!row.strict) options.push_back("--non-strict");
  if (row.at != "connected") options.push_back("--pause-at=" + std::string(row.at));
  host_ = StartHost(options);
  if (stopping) {
    ASSERT_EQ(host_.Line(), vuru::kStateConnected);
    ASSERT_TRUE(host_.Send("stop"));
  }
  ASSERT_EQ(host_.Line(), row.at == "connected" ? std::string(vuru::kStateConnected)
                                                : "paused " + std::string(row.at));
  if (row.tunnel_up) {
    ASSERT_TRUE(Eventually([&] { return fsys::exists(record_ / "up"); }, kProcessWait));
  }
  ASSERT_TRUE(follower_->Sync());
  const uint64_t leaked = lab_->Leaked();
  // From here until the recovery, a program keeps sending to the far host.
  LabProcess stream;
  if (row.guarded) stream = StartFarStream(*lab_, app_);

  ASSERT_NO_FATAL_FAILURE(KillHostAndEngine(host_, CorePid()));
  // The dead host's dynamic permits no longer count.
  ASSERT_TRUE(follower_->Sync());
  if (row.guarded) {
    EXPECT_GT(Filters(), 0u);
    ExpectFarRefused(*lab_, app_);
    stream.Kill();
    EXPECT_EQ(lab_->Leaked(), leaked);
  }

  if (row.recovery == Recovery::kNextHost) {
    LabProcess next = StartHost({"--recover"});
    EXPECT_EQ(next.Line(), row.guarded ? vuru::kStateProtected : vuru::kStateIdle);
    EXPECT_EQ(next.Line(), vuru::kStateIdle);
    EXPECT_EQ(next.Wait(), 0);
  } else {
    const platform::machine_test::ProgramResult released = platform::machine_test::RunProgram(
        "/usr/bin/unshare",
        {"unshare", "--pid", "--fork", "--mount-proc", VANTORA_GUARD_BINARY, "-mode=release",
         "-confirmation=" + std::string(networkhost::crashguard::kReleaseConfirmation)});
    ASSERT_EQ(released.exit_code, 0) << released.out << released.err;
  }
  ASSERT_TRUE(follower_->Sync());
  // Recovered: the machine's direct path is back.
  EXPECT_EQ(Filters(), 0u);
  const ProbeResult direct = ToFar("udp");
  EXPECT_EQ(direct.exit_code, kProbeReached) << direct.output;
  EXPECT_GT(lab_->Leaked(), leaked);
}

INSTANTIATE_TEST_SUITE_P(Stages, StrictLabKillTest, ::testing::ValuesIn(kKillRows),
                         [](const ::testing::TestParamInfo<KillRow>& info) {
                           std::string name = RowName(info.param);
                           std::ranges::replace(name, ' ', '_');
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace vantora::testing::leaklab
