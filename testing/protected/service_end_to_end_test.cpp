// The protected service end to end in a test build, in the leak lab: in "machine" the service
// parent launches the sealed child (the child entry with the product's runner: the service
// assembly seals the placed configuration and owner.sid, takes the owner lease, proves the crash
// guard baseline, builds the product's managed tunnel controller and serves the control pipe
// under the published host.token), proves it ready, stops it over the stop channel and retires
// it, the network retirement audit proving the machine's network as it was before the child. A
// tunnel begun through the child's control pipe runs the product's start with the engine doubles,
// its adapter a real tun link carried to the far side in "internet", where the tunnel endpoint,
// the health host and the DNS-over-HTTPS upstream answer on public addresses; it reaches its
// ready state before the stop. A child killed at each stage the test reaches is retired, and the
// next start runs. A child killed while its start of the deployment's DNS configuration (policy
// mode 1, the native egress filter inside the persistent crash guard) is held at one of its
// journal writes leaves its network to the offline recovery, which gives it back as found.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/cmd/vantora-guard/network_recovery.h"
#include "client/runtime/cmd/vantora-guard/run.h"
#include "client/runtime/host/pipe_call.h"
#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/dns/configuration.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/registry/reg_patch.h"
#include "client/runtime/platform/registry/registry.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "client/runtime/platform/wmi/emulated_table.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "client/runtime/platform/wmi/wmi.h"
#include "client/runtime/profile/test_profiles.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/installed_parent.h"
#include "client/runtime/protected/retirement_audit.h"
#include "testing/dns/dns_peers.h"
#include "testing/engines/engines_fixture.h"
#include "testing/leaklab/far_side.h"
#include "testing/leaklab/lab.h"
#include "testing/protected/launched_parent.h"
#include "testing/support/eventually.h"

namespace vantora::protecteddeploy {
namespace {

namespace stdfs = std::filesystem;
namespace crashguard = networkhost::crashguard;
namespace dns = ::vantora::testing::dns;

namespace leaklab = ::vantora::testing::leaklab;

// Public addresses, as the configuration asks, all in the lab's "internet": the tunnel endpoint
// (the far side's tunnel server), the health host's address (an answerer for packets out of the
// tunnel) and the DNS-over-HTTPS upstream's bootstrap; and the probe name's answers.
constexpr char kEndpoint[] = "8.8.4.4";
constexpr uint16_t kEndpointPort = 443;
constexpr char kHealthHost[] = "health.example.net";
constexpr char kHealthBootstrap[] = "1.1.1.1";
constexpr char kDoHBootstrap[] = "9.9.9.9";
const std::vector<std::string> kProbeAnswers = {"93.184.216.34", "93.184.216.35"};

// The data folder's recovery journals, which a run that gave the network back leaves none of.
constexpr const char* kRecoveryJournals[] = {
    "network.recovery.json", "network.recovery.json.adapter.json",
    "network.dns.ipv4.recovery.json", "network.dns.ipv6.recovery.json",
    "network.filter.recovery.json"};

// A process that ended (a zombie nobody reaped counts: it runs nothing any more).
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close == std::string::npos || line.compare(close + 1, 3, " Z ") == 0;
}

void PlaceFile(const stdfs::path& path, const std::string& text) {
  fs::TestTempDir::Write(path, text);
  stdfs::permissions(path, stdfs::perms(0644));
}

void PlaceFolder(const stdfs::path& path) {
  stdfs::create_directories(path);
  stdfs::permissions(path, stdfs::perms(0755));
}

class ProtectedServiceEndToEndTest : public testing::LaunchedParentTest {
 protected:
  // The data folder as an installation makes it: the system's, readable by everyone.
  ProtectedServiceEndToEndTest() : LaunchedParentTest(stdfs::perms(0755)) {}

  void SetUp() override {
    LaunchedParentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // After the parent's machine root, which the lab selects the kernel backend in: the parent,
    // the child and the lab share one machine.
    lab_ = std::make_unique<leaklab::LeakLab>();
    // Entered by this thread: the parent, the child it starts and the audit all work on
    // "machine"'s tables.
    in_machine_ = std::make_unique<leaklab::ScopedNetworkNamespace>(lab_->machine());
    Tell(0, /*product_runner=*/true);
    ASSERT_NO_FATAL_FAILURE(SeedManagementService());
    // The relay's upstream (Debian's dnsdist over dnsmasq) in "internet", its certificate's CA
    // one the machine trusts; the same CA signs the health host's.
    platform::net_test::Shell("ip -n " + lab_->internet() + " addr add " + kDoHBootstrap +
                              "/32 dev lo");
    Result<std::unique_ptr<dns::DnsPeers>> peers = Error("not started");
    leaklab::RunInNamespace(lab_->internet(), [&] {
      peers = dns::DnsPeers::Start({.bootstrap = kDoHBootstrap, .probe_answers = kProbeAnswers});
    });
    ASSERT_TRUE(peers) << peers.error().Text();
    peers_ = std::move(*peers);
    ASSERT_TRUE(platform::certstore::AddEmulatedRoot("doh-ca", peers_->Ca().CertificatePem()));
    far_ = std::make_unique<leaklab::LabFarSide>(
        *lab_, peers_->Ca(),
        leaklab::FarSideOptions{.tunnel_address = kEndpoint,
                                .tunnel_port = kEndpointPort,
                                .https_hosts = {{kHealthHost, kHealthBootstrap}}});
    // What the installation and the administrator place; the engine brings up the adapter its
    // configuration names, on the machine's tables.
    PlaceFile(Install() / "owner.sid", caller_ + "\n");
    PlaceFolder(Install() / "engines");
    ASSERT_TRUE(::vantora::testing::InstallTestEngines(Install() / "engines"));
    PlaceFile(Install() / "engines" / "sing-box.double.json",
              nlohmann::json{{"machine_root", machine_.path().string()}}.dump());
    PlaceFolder(Data() / "protected-tun");
    PlaceFile(Data() / "protected-tun" / "configuration.json", Configuration().dump());
    PlaceFolder(Data() / "managed-tun-recovery");
    ASSERT_NO_FATAL_FAILURE(ArmGuard());
  }
  void TearDown() override {
    far_.reset();
    peers_.reset();
    in_machine_.reset();
    lab_.reset();
  }

  // The crash guard in force, as strict mode leaves it for the protected service.
  void ArmGuard() {
    ASSERT_TRUE(crashguard::NewNativeCrashGuardBackend()->InstallAtomic(
        Context::Background(), crashguard::testing::GoodRecord()));
    auto journal = crashguard::CrashGuardJournal::Open(Data() / crashguard::kCrashGuardJournalName);
    ASSERT_TRUE(journal);
    ASSERT_TRUE((*journal)->WriteIntent(crashguard::testing::GoodRecord()));
  }

  // The management service's adapter answer, as a Windows machine gives it: its one IP-enabled
  // adapter, the lab's uplink, with NetBIOS over TCP/IP as the network gives it. The DNS policy
  // the tunnel's DNS ownership proves reads it.
  void SeedManagementService() {
    // Asked of this thread's own name space, "machine", not read from the ip tool's output
    // (with its error output mixed in), which once did not read as an index while other labs ran.
    const uint32_t index = ::if_nametoindex(leaklab::kMachineUplink);
    ASSERT_NE(index, 0u) << leaklab::kMachineUplink;
    Result<platform::InterfaceRow> uplink = platform::InterfaceByIndex(Context::Background(), index);
    ASSERT_TRUE(uplink) << uplink.error().Text();
    auto field = [](const char* name, int cim, int vt, nlohmann::json value) {
      return nlohmann::json{{"name", name}, {"cim", cim}, {"vt", vt}, {"value", std::move(value)}};
    };
    namespace wmi = platform::wmi;
    const nlohmann::json adapter = {
        {"properties",
         {field("SettingID", wmi::kCimString, wmi::kVtBstr, "{" + uplink->guid + "}"),
          field("InterfaceIndex", wmi::kCimUint32, wmi::kVtI4, index),
          field("IPEnabled", wmi::kCimBoolean, wmi::kVtBool, true),
          field("TcpipNetbiosOptions", wmi::kCimUint32, wmi::kVtI4, 0)}}};
    ASSERT_TRUE(wmi::SeedEmulatedTable({{"adapters", {{"rows", {adapter}}}}}));
    // The machine's own DNS client is the emulated resolver table here (the process's resolver
    // is the host's, which the machine's adapter settings do not reach): it answers the probe
    // name as the relay the tunnel's DNS ownership points the adapter at answers it. The relay's
    // own answers, through the tunnel to its upstream, are what the start probes directly.
    std::vector<netaddr::Address> answers;
    for (const std::string& a : kProbeAnswers) answers.push_back(*netaddr::Address::Parse(a));
    ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer("probe.test", answers));
  }

  static std::string HealthUrl() { return std::string("https://") + kHealthHost + "/generate_204"; }

  // The sealed configuration: a sing-box profile over hysteria2, its DNS through the peers.
  nlohmann::ordered_json Configuration() const {
    return {{"schema", 1},
            {"scope", "protected_tun_configuration"},
            {"mode", "prepared_only"},
            {"engine", "sing-box"},
            {"transport", "hysteria2"},
            {"endpointIPv4", kEndpoint},
            {"endpointPort", kEndpointPort},
            {"healthUrl", HealthUrl()},
            {"healthBootstrapIPv4", kHealthBootstrap},
            {"dnsUrl", peers_->DoHURL()},
            {"dnsBootstrapIPv4", kDoHBootstrap},
            {"dnsProbeName", "probe.test"},
            {"dnsProbeAnswersIPv4", peers_->ProbeAnswers()}};
  }

  // The installed parent's own checks of the machine: the crash guard baseline and the network
  // retirement audit over the data folder.
  WindowsV1ParentDependencies InstalledDependencies() {
    WindowsV1ParentDependencies d = Dependencies();
    Result<std::shared_ptr<WindowsV1RetirementAudit>> audit = testing::InstallMachineChecks(d, Data());
    EXPECT_TRUE(audit) << audit.error().Text();
    if (audit) audit_ = *audit;
    // What a test does once the stop request has been delivered, while the child unwinds.
    d.stop = [this, stop = d.stop](const Context& c, std::string_view pipe,
                                   std::shared_ptr<ProtectedLaunchPeer> peer, const Bytes32& token,
                                   std::string_view epoch) {
      Status delivered = stop(c, pipe, std::move(peer), token, epoch);
      if (after_stop_) after_stop_();
      return delivered;
    };
    return d;
  }

  // The child's start-up log and, when its entry failed, what failed.
  std::string StartupLog() const {
    const stdfs::path log = Data() / "service-startup.log";
    const stdfs::path error = Image().string() + ".double.error";
    return (stdfs::exists(log) ? fs::TestTempDir::Read(log) : std::string("<no start-up log>")) +
           (stdfs::exists(error) ? fs::TestTempDir::Read(error) : std::string());
  }

  // A parent started up to a serving child; null (the test told why) otherwise.
  std::shared_ptr<WindowsV1Parent> Serving(const Context& ctx) {
    std::shared_ptr<WindowsV1Parent> parent = Parent(InstalledDependencies());
    EXPECT_TRUE(parent);
    if (!parent) return nullptr;
    Status started = parent->Start(ctx);
    EXPECT_TRUE(started) << parent->StartupStage() << "\n" << StartupLog();
    if (!started) return nullptr;
    EXPECT_TRUE(stdfs::exists(Data() / "host.token"));
    EXPECT_TRUE(parent->VerifyReady(ctx));
    // The parent's start is confirmed once the handoff is done; the child serves a moment later,
    // after its own last checks. Its control pipe answering is what a client waits for too.
    const host::Response identity = Ask("host_identity", "", "");
    EXPECT_TRUE(identity.ok) << identity.error << "\n" << StartupLog();
    epoch_ = identity.host_epoch;
    return identity.ok ? parent : nullptr;
  }

  // One request to the served child's control pipe, with the token it published, to the server
  // proven to run its image as the system; an empty reply when the call failed (the test is told).
  host::Response Ask(const std::string& method, const std::string& params,
                     const std::string& epoch) const {
    std::string token = fs::TestTempDir::Read(Data() / "host.token");
    if (!token.empty() && token.back() == '\n') token.pop_back();
    const host::PipeTarget target{
        "", platform::PipeServerCheck::LocalSystem(platform::ImageAt(Image()))};
    Result<host::Response> reply =
        host::PipeCall(target, token, host::Request{1, "", "t", method, params, epoch, ""},
                       std::chrono::seconds(60));
    EXPECT_TRUE(reply) << method << ": " << reply.error().Text();
    return reply.value_or(host::Response{});
  }

  // A whole run: started, proven ready, stopped over the stop channel and retired.
  void StopsCleanly(const Context& ctx) {
    std::shared_ptr<WindowsV1Parent> parent = Serving(ctx);
    ASSERT_TRUE(parent);
    Status finished = parent->Finish(ctx, /*stop_requested=*/true);
    EXPECT_TRUE(finished) << finished.error().Text() << "\n" << StartupLog();
    EXPECT_TRUE(parent->Retired());
    EXPECT_FALSE(stdfs::exists(Data() / "host.token"));
  }

  // The configuration's tunnel begun through the served child's control pipe, as the signed-in
  // user's client asks for one: its one profile (engine, transport, endpoint and health URL, a
  // TUN of its own without automatic routes). The operation's id and its report once its start
  // ended.
  std::pair<std::string, nlohmann::json> BeginTunnel() {
    const std::string id = StartTunnel();
    if (id.empty()) return {};
    nlohmann::json status;
    EXPECT_TRUE(::vantora::testing::Eventually([&] {
      status = Report(Ask("managed_tun_operation_status", OperationParams(id), epoch_));
      return status.value("callbackFinished", false);
    }));
    return {id, status};
  }
  // The begin alone: the operation's id, its start going on in the child.
  std::string StartTunnel() {
    nlohmann::ordered_json doc = profile::testing::SingBox();
    doc["server"] = {{"host", kEndpoint}, {"port", kEndpointPort}};
    doc["healthUrl"] = HealthUrl();
    doc["tun"] = {{"enabled", true}};
    const host::Response begun =
        Ask("begin_managed_tun",
            R"({"requestKey":"000000000000000000000000000000c1","profile":)" + doc.dump() + "}",
            epoch_);
    EXPECT_TRUE(begun.ok) << begun.error;
    const std::string id = Report(begun).value("operationId", "");
    EXPECT_FALSE(id.empty()) << begun.diagnostic;
    return id;
  }
  static std::string OperationParams(const std::string& id) {
    return R"({"operationId":")" + id + "\"}";
  }
  static nlohmann::json Report(const host::Response& reply) {
    return nlohmann::json::parse(reply.diagnostic.empty() ? "{}" : reply.diagnostic, nullptr,
                                 false);
  }

  // The routes of "machine" that send everything through a link other than the lab's uplink:
  // what a tunnel's half-default routes leave.
  std::string TunnelRoutes() const {
    return platform::net_test::Shell("ip -n " + lab_->machine() + " -4 route show 0.0.0.0/1");
  }

  // Nothing of a tunnel left: no journal, no route through it, no token.
  void ExpectNothingLeft() {
    for (const char* journal : kRecoveryJournals) {
      EXPECT_FALSE(stdfs::exists(Data() / journal)) << journal;
    }
    EXPECT_EQ(TunnelRoutes(), "");
    EXPECT_FALSE(stdfs::exists(Data() / "host.token"));
  }

  std::unique_ptr<leaklab::LeakLab> lab_;
  std::unique_ptr<leaklab::ScopedNetworkNamespace> in_machine_;
  std::unique_ptr<dns::DnsPeers> peers_;
  std::unique_ptr<leaklab::LabFarSide> far_;
  std::shared_ptr<WindowsV1RetirementAudit> audit_;
  // The host epoch of the child serving last.
  std::string epoch_;
  std::function<void()> after_stop_;
};

TEST_F(ProtectedServiceEndToEndTest, TheSealedChildServesUntilItsStopAndLeavesNothing) {
  ScopedContext first = Live();
  ASSERT_NO_FATAL_FAILURE(StopsCleanly(first.ctx));
  // Nothing the child did stays behind: the audit saw the network as before, the child's stages
  // traced no failure, and the next run starts and stops the same way.
  EXPECT_FALSE(audit_->original().empty());
  EXPECT_FALSE(stdfs::exists(Data() / "service-startup.log")) << StartupLog();
  ScopedContext second = Live();
  ASSERT_NO_FATAL_FAILURE(StopsCleanly(second.ctx));
}

// The parent stopping its child the moment its start is confirmed, before the child has begun to
// serve (it may still be in its last proofs after the handoff): the stop ends the child's run as a
// stop while serving does, so the child exits cleanly, the finish succeeds and retires everything,
// and no stage of the child's start-up is traced as failed.
TEST_F(ProtectedServiceEndToEndTest, AStopRightAfterTheConfirmedStartEndsTheRunCleanly) {
  ScopedContext live = Live();
  std::shared_ptr<WindowsV1Parent> parent = Parent(InstalledDependencies());
  ASSERT_TRUE(parent);
  ASSERT_TRUE(parent->Start(live.ctx)) << parent->StartupStage() << "\n" << StartupLog();
  // The stop at once, with a time of its own (the start may have taken most of the first).
  ScopedContext stop = Live();
  Status finished = parent->Finish(stop.ctx, /*stop_requested=*/true);
  EXPECT_TRUE(finished) << finished.error().Text() << "\n" << StartupLog();
  EXPECT_TRUE(parent->Retired());
  ExpectNothingLeft();
  EXPECT_FALSE(stdfs::exists(Data() / "service-startup.log")) << StartupLog();
}

// A tunnel begun through the served child's control pipe: the child's server reads the sealed
// configuration's own profile and its controller runs the product's start with the engine
// doubles on "machine"'s tables, the engine's adapter a real tun link whose packets the far side
// carries; the start's health probes (through the engine's proxy and straight through the
// tunnel's routes) reach the health host and the relay its upstream, so the tunnel is ready and
// its health answers. The stop channel then stops the child with the tunnel up, and the audit
// finds the network as it was.
TEST_F(ProtectedServiceEndToEndTest, ATunnelUpToReadyIsStoppedOverTheStopChannelAndLeavesNothing) {
  ScopedContext live = Live();
  std::shared_ptr<WindowsV1Parent> parent = Serving(live.ctx);
  ASSERT_TRUE(parent);
  const auto [id, status] = BeginTunnel();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(status.value("state", ""), "completed") << status.dump() << "\n" << StartupLog();
  EXPECT_GE(far_->TunnelStreams(), 1u);
  EXPECT_GT(far_->TunnelPackets(), 0u);
  EXPECT_GT(far_->ProbeRequests(), 0u);
  EXPECT_NE(TunnelRoutes(), "");
  // The host gives each health check eight seconds, a product figure that a machine loaded by
  // parallel test runs may exceed: asked again until it answers, it must answer.
  const uint64_t probes = far_->ProbeRequests();
  host::Response health;
  EXPECT_TRUE(::vantora::testing::Eventually([&] {
    health = Ask("managed_tun_health", OperationParams(id), epoch_);
    return health.ok;
  })) << health.error;
  EXPECT_GT(far_->ProbeRequests(), probes);

  ScopedContext stop = Live();
  Status finished = parent->Finish(stop.ctx, /*stop_requested=*/true);
  EXPECT_TRUE(finished) << finished.error().Text() << "\n" << StartupLog();
  EXPECT_TRUE(parent->Retired());
  ExpectNothingLeft();
  EXPECT_FALSE(stdfs::exists(Data() / "service-startup.log")) << StartupLog();
}

// Where the child is killed (SIGKILL): serving with no tunnel, with its tunnel ready, and once
// the stop channel has delivered the stop to a child with its tunnel up, while it unwinds.
enum class KillStage { kServing, kTunnelReady, kStopping };

struct KillCase {
  const char* name;
  KillStage stage;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

class ProtectedServiceKillTest : public ProtectedServiceEndToEndTest,
                                 public ::testing::WithParamInterface<KillCase> {};

// A child killed before it owned any network is retired by the parent's finish, though the stop
// was not graceful, and the next start serves and stops cleanly, its audit proving the network as
// before. A child killed with its tunnel's network owned leaves that network's recovery journals
// (the tunnel's link and routes went with its engine, the crash guard stays armed): the audit
// cannot prove the network given back, so the parent keeps what it holds, and the next start
// refuses before it makes a child over a network still owned.
TEST_P(ProtectedServiceKillTest, TheKilledChildIsRetiredOrItsOwnedNetworkKeepsTheNextStartOut) {
  const KillStage stage = GetParam().stage;
  ScopedContext live = Live();
  std::shared_ptr<WindowsV1Parent> parent = Serving(live.ctx);
  ASSERT_TRUE(parent);
  ASSERT_TRUE(child_);
  const std::shared_ptr<ProtectedChild> child = child_;
  auto kill = [child] { ASSERT_EQ(::kill(static_cast<pid_t>(child->Pid()), SIGKILL), 0); };
  if (stage != KillStage::kServing) {
    const auto [id, status] = BeginTunnel();
    ASSERT_EQ(status.value("state", ""), "completed") << status.dump() << "\n" << StartupLog();
  }
  if (stage == KillStage::kStopping) {
    after_stop_ = kill;
  } else {
    kill();
    // A time of its own: the start and the tunnel may have taken most of the first on a loaded
    // machine.
    ScopedContext reaped = Live();
    Result<int> exited = child->Wait(reaped.ctx);
    ASSERT_TRUE(exited) << exited.error().Text();
    EXPECT_FALSE(parent->VerifyReady(reaped.ctx));
  }
  ScopedContext stop = Live();
  Status finished = parent->Finish(stop.ctx, /*stop_requested=*/true);
  after_stop_ = nullptr;
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().Is(ErrWindowsV1Parent)) << finished.error().Text();
  if (stage == KillStage::kServing) {
    EXPECT_NE(finished.error().Text(), std::string(kParentRetainedFailure));
    EXPECT_TRUE(parent->Retired());
    ExpectNothingLeft();
    ScopedContext next = Live();
    ASSERT_NO_FATAL_FAILURE(StopsCleanly(next.ctx));
    ExpectNothingLeft();
    return;
  }
  EXPECT_EQ(finished.error().Text(), std::string(kParentRetainedFailure));
  EXPECT_FALSE(parent->Retired());
  EXPECT_TRUE(stdfs::exists(Data() / "network.recovery.json"));
  EXPECT_TRUE(stdfs::exists(Data() / crashguard::kCrashGuardJournalName));
  EXPECT_EQ(TunnelRoutes(), "");
  // The service's process ends with its parent, and what it held goes with it; the next start
  // is refused before any child is made.
  parent.reset();
  audit_.reset();
  child_.reset();
  ScopedContext refused = Live();
  std::shared_ptr<WindowsV1Parent> next = Parent(InstalledDependencies());
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->Start(refused.ctx));
  const std::string at = next->StartupStage();
  EXPECT_TRUE(at == "parent_authority" || at == "parent_child") << at;
  EXPECT_FALSE(child_);
  EXPECT_TRUE(stdfs::exists(Data() / "network.recovery.json"));
}

// Where the parent (the driver program running it) is killed: its child serving with no tunnel,
// or with its tunnel ready.
class ProtectedServiceParentKillTest : public ProtectedServiceEndToEndTest,
                                       public ::testing::WithParamInterface<KillCase> {};

// A parent killed (SIGKILL) leaves its child orphaned: the child sees its parent gone, gives its
// tunnel, token and owner back and exits; then the next parent starts, serves and stops cleanly,
// its audit proving the network as before.
TEST_P(ProtectedServiceParentKillTest, TheOrphanedChildGivesEverythingBackAndTheNextStartRuns) {
  leaklab::LabProcess driver = lab_->Start(
      VANTORA_PROTECTED_PARENT_DRIVER,
      {Setting().program_data.string(), Setting().windows.string(), caller_});
  std::string said;
  do {
    said = driver.Line();
  } while (!said.empty() && !said.starts_with("serving ") && !said.starts_with("failed "));
  ASSERT_TRUE(said.starts_with("serving ")) << said << "\n" << StartupLog();
  const pid_t child = static_cast<pid_t>(std::stol(said.substr(8)));
  const host::Response identity = Ask("host_identity", "", "");
  ASSERT_TRUE(identity.ok) << identity.error << "\n" << StartupLog();
  epoch_ = identity.host_epoch;
  if (GetParam().stage == KillStage::kTunnelReady) {
    const auto [id, status] = BeginTunnel();
    ASSERT_EQ(status.value("state", ""), "completed") << status.dump() << "\n" << StartupLog();
    EXPECT_NE(TunnelRoutes(), "");
  }
  driver.Kill();
  ASSERT_TRUE(::vantora::testing::Eventually([&] { return ProcessGone(child); },
                                             std::chrono::seconds(120)))
      << StartupLog();
  ExpectNothingLeft();

  ScopedContext next = Live();
  ASSERT_NO_FATAL_FAILURE(StopsCleanly(next.ctx));
  ExpectNothingLeft();
}

// Where the child's start of the deployment's own DNS configuration (policy mode 1, the native
// egress filter inside the persistent crash guard) is held when it is killed. The child is held by
// a delay rule of the machine's fault table at a write of one of its journals, which the child
// makes without any deadline of its own: the filter's intent, once the routes exist and before its
// rules are committed; the DNS intent, once the filter is applied and verified and the relay bound
// and proven ready; the DNS step's applied mark, once the adapter's name servers were changed.
struct HeldStartCase {
  const char* name;
  std::string_view op;
  const char* journal;
  bool dns_changed = false;  // the vanished adapter's parameters name the relay
};

void PrintTo(const HeldStartCase& c, std::ostream* out) { *out << c.name; }

class ProtectedServiceHeldStartKillTest : public ProtectedServiceEndToEndTest,
                                          public ::testing::WithParamInterface<HeldStartCase> {
 protected:
  // The machine's network as a test compares it before the start and after the recovery: the
  // links and IPv4 routes of "machine", the name servers set on any adapter (both families),
  // every filtering platform object and the data folder's crash guard journal; each a list of
  // lines, so that two can be told apart line by line.
  //
  // The links and routes are the ip tool's JSON, one object a line. Its text form names the
  // uplink's peer name space by looking up every name space of the machine, those of the tests
  // running beside this one too, and one of those that is being added or deleted at that moment
  // puts an error line ("Peer netns reference is invalid") into the output or leaves the name
  // unresolved: the machine's network looked changed when only a neighbour's had. The JSON form
  // gives the peer's id and looks nothing up.
  struct Found {
    std::string links;
    std::string routes;
    std::string dns;
    std::string firewall;
    std::string guard;
    bool operator==(const Found&) const = default;
  };
  Found Network() const {
    Result<platform::wfp_test::WfpDump> firewall = platform::wfp_test::DumpWfp();
    EXPECT_TRUE(firewall) << firewall.error().Text();
    return {IpLines("link show"), IpLines("-4 route show"), NameServers(), firewall ? FirewallLines(*firewall) : std::string(),
            fs::TestTempDir::Read(Data() / crashguard::kCrashGuardJournalName)};
  }

  // The objects `ip -j <what>` lists in "machine", one a line.
  std::string IpLines(const std::string& what) const {
    const std::string text = platform::net_test::Shell("ip -j -n " + lab_->machine() + " " + what);
    const nlohmann::json objects = nlohmann::json::parse(text, nullptr, false);
    EXPECT_TRUE(objects.is_array()) << what << ": " << text;
    if (!objects.is_array()) return text;
    std::string out;
    for (const nlohmann::json& object : objects) out += object.dump() + "\n";
    return out;
  }

  // One line for each adapter's name server setting of either family that names a server: an
  // adapter whose parameters name none resolves as one without parameters does.
  static std::string NameServers() {
    std::string out;
    for (const char* service : {"Tcpip", "Tcpip6"}) {
      Result<nlohmann::json> keys = platform::DumpRegistry(
          std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\") + service +
          "\\Parameters\\Interfaces");
      if (!keys) continue;  // no adapter has parameters of this family
      for (const auto& [key, values] : keys->items()) {
        for (const char* name : {"NameServer", "ProfileNameServer"}) {
          if (!values.contains(name)) continue;
          const nlohmann::json& value = values[name];
          if (value.value("data", nlohmann::json()).is_string() &&
              value["data"].get<std::string>().empty()) {
            continue;
          }
          out += key + " " + name + "=" + value.dump() + "\n";
        }
      }
    }
    return out;
  }

  // One line for each provider, sublayer and filter.
  static std::string FirewallLines(const platform::wfp_test::WfpDump& dump) {
    const nlohmann::json all = platform::wfp_test::WfpDumpJson(dump);
    std::string out;
    for (const char* kind : {"providers", "sublayers", "filters"}) {
      for (const nlohmann::json& object : all[kind]) out += std::string(kind) + " " + object.dump() + "\n";
    }
    return out;
  }

  // What tells `now` from `was`, aspect by aspect: the lines only `was` had ("-") and those only
  // `now` has ("+"), each in its own order.
  static std::string Differences(const Found& was, const Found& now) {
    auto lines = [](std::string_view text) {
      std::vector<std::string> out;
      for (const auto part : std::views::split(text, '\n')) {
        if (!part.empty()) out.emplace_back(part.begin(), part.end());
      }
      return out;
    };
    // The lines of `from` that `other` does not have as often.
    auto missing = [](const std::vector<std::string>& from, const std::vector<std::string>& other) {
      std::map<std::string, int> left;
      for (const std::string& line : other) ++left[line];
      std::vector<std::string> out;
      for (const std::string& line : from) {
        if (left[line]-- <= 0) out.push_back(line);
      }
      return out;
    };
    std::string out;
    const std::pair<const char*, const std::string Found::*> aspects[] = {
        {"links", &Found::links},
        {"routes", &Found::routes},
        {"dns", &Found::dns},
        {"firewall", &Found::firewall},
        {"crash guard journal", &Found::guard}};
    for (const auto& [name, member] : aspects) {
      const std::vector<std::string> before = lines(was.*member);
      const std::vector<std::string> after = lines(now.*member);
      const std::vector<std::string> gone = missing(before, after);
      const std::vector<std::string> added = missing(after, before);
      if (gone.empty() && added.empty()) continue;
      out += std::string(name) + ":\n";
      for (const std::string& line : gone) out += "- " + line + "\n";
      for (const std::string& line : added) out += "+ " + line + "\n";
    }
    return out;
  }
};

// Killed at each hold, the child leaves its owned network to recovery: the parent keeps what it
// holds and its finish fails, the offline recovery (as the guard tool runs it before a release)
// gives the routes, the filter and the DNS back and clears every journal, and the machine's
// network is as it was found, the crash guard still armed; then (the killed child's token taken
// away) the next start serves and stops cleanly.
TEST_P(ProtectedServiceHeldStartKillTest, TheKilledStartIsRecoveredToTheNetworkItFound) {
  const Found found = Network();
  ScopedContext live = Live();
  std::shared_ptr<WindowsV1Parent> parent = Serving(live.ctx);
  ASSERT_TRUE(parent);
  ASSERT_TRUE(child_);
  const std::shared_ptr<ProtectedChild> child = child_;

  platform::FaultRule hold =
      platform::DelayRule(std::string(GetParam().op), std::chrono::minutes(30), 1, 1);
  hold.match = GetParam().journal;
  Result<uint64_t> rule = platform::AddFaultRule(hold);
  ASSERT_TRUE(rule) << rule.error().Text();
  const std::string id = StartTunnel();
  ASSERT_FALSE(id.empty());
  auto held = [&] {
    Result<std::vector<platform::FaultRule>> rules = platform::ListFaultRules();
    if (!rules) return false;
    for (const platform::FaultRule& r : *rules) {
      if (r.id == *rule) return r.fired > 0;
    }
    return false;
  };
  ASSERT_TRUE(::vantora::testing::Eventually(held, std::chrono::seconds(120)))
      << Report(Ask("managed_tun_operation_status", OperationParams(id), epoch_)).dump() << "\n"
      << StartupLog();
  ASSERT_EQ(::kill(static_cast<pid_t>(child->Pid()), SIGKILL), 0);
  // A time of its own: the start and the held step may have taken all of the first.
  ScopedContext reaped = Live();
  Result<int> exited = child->Wait(reaped.ctx);
  ASSERT_TRUE(exited) << exited.error().Text();
  ASSERT_TRUE(platform::ClearFaultRules());
  EXPECT_TRUE(stdfs::exists(Data() / "network.recovery.json"));

  ScopedContext stop = Live();
  Status finished = parent->Finish(stop.ctx, /*stop_requested=*/true);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().Text(), std::string(kParentRetainedFailure));
  parent.reset();
  audit_.reset();
  child_.reset();

  auto recover = [&]() -> Status {
    Result<guardtool::OwnedNetworkJournals> journals = guardtool::OpenOwnedNetworkJournals(Data());
    if (!journals) return journals.error();
    ScopedContext bounded = Live();
    return guardtool::RecoverOwnedNetworkBeforeRelease(bounded.ctx, *journals);
  };
  if (GetParam().dns_changed) {
    // The adapter went with its engine, its parameters naming the relay: the recovery cannot tell
    // that setting from one the adapter may come back to, so it keeps every journal; once the
    // parameters are gone too (a platform that removes them with the adapter, or an
    // administrator), the DNS the adapter had before is what is left.
    Result<std::optional<networkhost::recovery::AdapterIntent>> intent =
        networkhost::recovery::loadAdapterIntent(Data() / "network.recovery.json");
    ASSERT_TRUE(intent && intent->has_value());
    auto key = [&](std::string_view family) {
      return networkhost::dns::dnsInterfaceKeyPath(
          {(*intent)->interface_id, 0, std::string(family),
           std::string(networkhost::dns::kOriginAutomatic), {}});
    };
    Result<platform::RegKey> parameters =
        platform::OpenKey(platform::Hive::kLocalMachine, key(networkhost::dns::kFamilyIPv4));
    ASSERT_TRUE(parameters) << parameters.error().Text();
    Result<platform::RegValue> servers = platform::QueryValue(*parameters, "NameServer");
    IgnoreError(platform::CloseKey(*parameters));
    ASSERT_TRUE(servers) << servers.error().Text();
    EXPECT_EQ(servers->AsString().value_or(""), "127.0.0.1");
    const std::string dns_journal = fs::TestTempDir::Read(Data() / GetParam().journal);
    Status blocked = recover();
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().Text().find("recovery_pending"), std::string::npos)
        << blocked.error().Text();
    EXPECT_EQ(fs::TestTempDir::Read(Data() / GetParam().journal), dns_journal);
    for (std::string_view family :
         {networkhost::dns::kFamilyIPv4, networkhost::dns::kFamilyIPv6}) {
      ASSERT_TRUE(platform::ApplyRegistryPatch(
          nlohmann::json{{"delete_key", "HKLM\\" + key(family)}}.dump()));
    }
  }
  Status recovered = recover();
  ASSERT_TRUE(recovered) << recovered.error().Text();
  for (const char* journal : kRecoveryJournals) {
    EXPECT_FALSE(stdfs::exists(Data() / journal)) << journal;
  }
  const Found now = Network();
  EXPECT_TRUE(now == found) << "the network after the recovery is not the one found:\n"
                            << Differences(found, now);

  // The killed child's host.token stays with the parent that kept what it held, and the next
  // parent's authority refuses a token it finds: it goes as an administrator removes it.
  EXPECT_TRUE(stdfs::exists(Data() / "host.token"));
  stdfs::remove(Data() / "host.token");
  ScopedContext next = Live();
  ASSERT_NO_FATAL_FAILURE(StopsCleanly(next.ctx));
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Holds, ProtectedServiceHeldStartKillTest,
    ::testing::Values(
        HeldStartCase{"FilterIntent", fs::kOpLinkCreateOnce, "network.filter.recovery.json"},
        HeldStartCase{"RelayBoundAndFilterApplied", fs::kOpLinkCreateOnce,
                      "network.dns.ipv4.recovery.json"},
        HeldStartCase{"DNSApplied", fs::kOpRenameReplace, "network.dns.ipv4.recovery.json",
                      /*dns_changed=*/true}),
    [](const ::testing::TestParamInfo<HeldStartCase>& info) {
      return std::string(info.param.name);
    });

INSTANTIATE_TEST_SUITE_P(
    Stages, ProtectedServiceParentKillTest,
    ::testing::Values(KillCase{"Serving", KillStage::kServing},
                      KillCase{"TunnelReady", KillStage::kTunnelReady}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Stages, ProtectedServiceKillTest,
    ::testing::Values(KillCase{"Serving", KillStage::kServing},
                      KillCase{"TunnelReady", KillStage::kTunnelReady},
                      KillCase{"Stopping", KillStage::kStopping}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantora::protecteddeploy
