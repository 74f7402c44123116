// The protected service end to end in a test build, on a network name space's kernel tables: the
// service parent launches the sealed child (the child entry with the product's runner: the service
// assembly seals the placed configuration and owner.sid, takes the owner lease, proves the crash
// guard baseline, builds the product's managed tunnel controller and serves the control pipe
// under the published host.token), proves it ready, stops it over the stop channel and retires
// it, the network retirement audit proving the machine's network as it was before the child. A
// child killed while it serves is retired all the same, and the next start runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/host/pipe_call.h"
#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "client/runtime/profile/test_profiles.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/installed_parent.h"
#include "client/runtime/protected/retirement_audit.h"
#include "testing/dns/dns_peers.h"
#include "testing/engines/engines_fixture.h"
#include "testing/protected/launched_parent.h"
#include "testing/support/eventually.h"

namespace vantora::protecteddeploy {
namespace {

namespace stdfs = std::filesystem;
namespace crashguard = networkhost::crashguard;
namespace dns = ::vantora::testing::dns;

// The DNS-over-HTTPS upstream's bootstrap and the probe name's answers: public addresses, as the
// configuration asks, on the name space's loopback alone.
constexpr char kDoHBootstrap[] = "9.9.9.9";
const std::vector<std::string> kProbeAnswers = {"93.184.216.34", "93.184.216.35"};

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
    // Entered by this thread: the parent, the child it starts and the audit all see its tables.
    ns_ = std::make_unique<platform::net_test::TestNamespace>();
    Tell(0, /*product_runner=*/true);
    // The relay's upstream: Debian's dnsdist over dnsmasq, its certificate's CA one the machine
    // trusts.
    ns_->Ip(std::string("addr add ") + kDoHBootstrap + "/32 dev lo");
    Result<std::unique_ptr<dns::DnsPeers>> peers =
        dns::DnsPeers::Start({.bootstrap = kDoHBootstrap, .probe_answers = kProbeAnswers});
    ASSERT_TRUE(peers) << peers.error().Text();
    peers_ = std::move(*peers);
    ASSERT_TRUE(platform::certstore::AddEmulatedRoot("doh-ca", peers_->Ca().CertificatePem()));
    // What the installation and the administrator place.
    PlaceFile(Install() / "owner.sid", caller_ + "\n");
    PlaceFolder(Install() / "engines");
    PlaceFolder(Data() / "protected-tun");
    PlaceFile(Data() / "protected-tun" / "configuration.json", Configuration().dump());
    PlaceFolder(Data() / "managed-tun-recovery");
    // The crash guard in force, as strict mode leaves it for the protected service.
    ASSERT_TRUE(crashguard::NewNativeCrashGuardBackend()->InstallAtomic(
        Context::Background(), crashguard::testing::GoodRecord()));
    auto journal = crashguard::CrashGuardJournal::Open(Data() / crashguard::kCrashGuardJournalName);
    ASSERT_TRUE(journal);
    ASSERT_TRUE((*journal)->WriteIntent(crashguard::testing::GoodRecord()));
  }
  void TearDown() override {
    peers_.reset();
    ns_.reset();
  }

  // The sealed configuration: a sing-box profile over hysteria2, its DNS through the peers.
  nlohmann::ordered_json Configuration() const {
    return {{"schema", 1},
            {"scope", "protected_tun_configuration"},
            {"mode", "prepared_only"},
            {"engine", "sing-box"},
            {"transport", "hysteria2"},
            {"endpointIPv4", "8.8.4.4"},
            {"endpointPort", 443},
            {"healthUrl", "https://health.example.net/generate_204"},
            {"healthBootstrapIPv4", "1.1.1.1"},
            {"dnsUrl", peers_->DoHURL()},
            {"dnsBootstrapIPv4", kDoHBootstrap},
            {"dnsProbeName", "probe.test"},
            {"dnsProbeAnswersIPv4", peers_->ProbeAnswers()}};
  }

  // The installed parent's own checks of the machine: the crash guard baseline and the network
  // retirement audit over the data folder (captured before the child is made, verified and
  // released after it has exited).
  WindowsV1ParentDependencies InstalledDependencies() {
    WindowsV1ParentDependencies d = Dependencies();
    auto journal = crashguard::CrashGuardJournal::Open(Data() / crashguard::kCrashGuardJournalName);
    EXPECT_TRUE(journal);
    if (!journal) return d;
    auto baseline = std::make_shared<WindowsV1CrashGuardBaseline>(
        Data(), std::move(*journal), crashguard::NewNativeCrashGuardBackend());
    auto check = [baseline](const Context& c) { return baseline->Check(c); };
    Result<std::shared_ptr<WindowsV1RetirementAudit>> audit =
        PrepareWindowsV1NativeRetirementAudit(Data(), check);
    EXPECT_TRUE(audit);
    if (!audit) return d;
    audit_ = *audit;
    d.baseline = check;
    d.retired_network = [a = audit_](const Context& c) { return a->Verify(c); };
    d.release_audit = [a = audit_](const Context& c) { return a->Release(c); };
    d.child = [a = audit_, make = d.child](
                  const Context& c,
                  std::string_view pipe) -> Result<std::shared_ptr<ProtectedChild>> {
      if (Status captured = a->Capture(c); !captured) return captured.error();
      return make(c, pipe);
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

  std::unique_ptr<platform::net_test::TestNamespace> ns_;
  std::unique_ptr<dns::DnsPeers> peers_;
  std::shared_ptr<WindowsV1RetirementAudit> audit_;
  // The host epoch of the child serving last.
  std::string epoch_;
};

TEST_F(ProtectedServiceEndToEndTest, TheSealedChildServesUntilItsStopAndLeavesNothing) {
  ScopedContext live = Live();
  ASSERT_NO_FATAL_FAILURE(StopsCleanly(live.ctx));
  // Nothing the child did stays behind: the audit saw the network as before, the child's stages
  // traced no failure, and the next run starts and stops the same way.
  EXPECT_FALSE(audit_->original().empty());
  EXPECT_FALSE(stdfs::exists(Data() / "service-startup.log")) << StartupLog();
  ASSERT_NO_FATAL_FAILURE(StopsCleanly(live.ctx));
}

// A child killed (SIGKILL) while it serves: the parent's finish retires the token it left and
// proves the network untouched, though the stop was not graceful; the next start runs.
TEST_F(ProtectedServiceEndToEndTest, AChildKilledWhileServingIsRetiredAndTheNextStartRuns) {
  ScopedContext live = Live();
  std::shared_ptr<WindowsV1Parent> parent = Serving(live.ctx);
  ASSERT_TRUE(parent);
  ASSERT_TRUE(child_);
  ASSERT_EQ(::kill(static_cast<pid_t>(child_->Pid()), SIGKILL), 0);
  Result<int> exited = child_->Wait(live.ctx);
  ASSERT_TRUE(exited) << exited.error().Text();
  EXPECT_FALSE(parent->VerifyReady(live.ctx));
  Status finished = parent->Finish(live.ctx, /*stop_requested=*/true);
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().Is(ErrWindowsV1Parent)) << finished.error().Text();
  EXPECT_NE(finished.error().Text(), std::string(kParentRetainedFailure));
  EXPECT_TRUE(parent->Retired());
  EXPECT_FALSE(stdfs::exists(Data() / "host.token"));

  ASSERT_NO_FATAL_FAILURE(StopsCleanly(live.ctx));
}

// A tunnel begun through the served child's control pipe, as the signed-in user's client asks
// for one: the child's server reads the sealed configuration's own profile and its controller
// runs the product's start with the engine doubles on the name space's tables, the engine's
// adapter a real tun link. No far side carries the tunnel here, so the start fails at its first
// health probe and traces that stage; it is unwound, and once the child is stopped the audit
// finds the network as it was.
TEST_F(ProtectedServiceEndToEndTest, ATunnelBegunWithoutAFarSideIsUnwoundAndLeavesNothing) {
  ASSERT_TRUE(::vantora::testing::InstallTestEngines(Install() / "engines"));
  // The engine brings up the adapter its configuration names, on the machine's tables.
  PlaceFile(Install() / "engines" / "sing-box.double.json",
            nlohmann::json{{"machine_root", machine_.path().string()}}.dump());
  ScopedContext live = Live();
  std::shared_ptr<WindowsV1Parent> parent = Serving(live.ctx);
  ASSERT_TRUE(parent);

  // The configuration's one profile: its engine, transport, endpoint and health URL, a TUN of
  // its own without automatic routes.
  nlohmann::ordered_json doc = profile::testing::SingBox();
  doc["server"] = {{"host", "8.8.4.4"}, {"port", 443}};
  doc["healthUrl"] = "https://health.example.net/generate_204";
  doc["tun"] = {{"enabled", true}};
  const host::Response begun = Ask(
      "begin_managed_tun",
      R"({"requestKey":"000000000000000000000000000000c1","profile":)" + doc.dump() + "}", epoch_);
  ASSERT_TRUE(begun.ok) << begun.error;
  const std::string id = nlohmann::json::parse(begun.diagnostic.empty() ? "{}" : begun.diagnostic)
                             .value("operationId", "");
  ASSERT_FALSE(id.empty()) << begun.diagnostic;
  nlohmann::json status;
  ASSERT_TRUE(::vantora::testing::Eventually([&] {
    const host::Response r =
        Ask("managed_tun_operation_status", R"({"operationId":")" + id + "\"}", epoch_);
    status = nlohmann::json::parse(r.diagnostic.empty() ? "{}" : r.diagnostic);
    return status.value("callbackFinished", false);
  }));
  EXPECT_EQ(status.value("state", ""), "failed_unconfirmed") << status.dump();
  // The failed start traced its stage, and only that: the adapter came up and the engine serves,
  // but its first health probe goes through the tunnel, to a server nobody runs here.
  const std::string log = StartupLog();
  EXPECT_NE(log.find(" connect_proxy_health_initial: "), std::string::npos) << log;

  Status finished = parent->Finish(live.ctx, /*stop_requested=*/true);
  EXPECT_TRUE(finished) << finished.error().Text() << "\n" << StartupLog();
  EXPECT_TRUE(parent->Retired());
  for (const char* journal : {"network.recovery.json", "network.dns.ipv4.recovery.json",
                              "network.filter.recovery.json"}) {
    EXPECT_FALSE(stdfs::exists(Data() / journal)) << journal;
  }
}

}  // namespace
}  // namespace vantora::protecteddeploy
