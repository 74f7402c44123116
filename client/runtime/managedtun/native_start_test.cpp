// Whole managed starts with the engine doubles as the cores, on the emulated machine's tables:
// the doubles bring their adapters up there, the routes go there, and the health and data-plane
// checks reach an HTTPS server of the test's own CA on an address this test's private network
// namespace holds in place of a public host.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/managedtun/experiment.h"
#include "client/runtime/managedtun/native.h"
#include "client/runtime/managedtun/nimbar.h"
#include "client/runtime/managedtun/startup_error.h"
#include "client/runtime/managedtun/test_support.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"
#include "testing/support/root.h"

namespace vantora::managedtun {
namespace {

namespace fsys = std::filesystem;
namespace vt = vantora::testing;
using namespace std::chrono_literals;

// The health host's stand-in address, on this namespace's loopback.
constexpr char kHealthAddress[] = "203.0.113.77";

// Gives each test its own machine root, engine directory, journal path, test CA and HTTPS server.
// The tests of one process may still share the network namespace, so its set-up has to bear being
// repeated.
class ManagedStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    // The private namespace must come before the address is added, or the address would land on
    // the loopback of the namespace the test was started in. "ip addr replace" also succeeds when
    // an earlier test has already added it.
    vt::UsePrivateLoopback();
    platform::net_test::Shell(std::string("ip addr replace ") + kHealthAddress + "/32 dev lo");
    testing::SeedUplink();
    ASSERT_TRUE(vt::InstallTestEngines(engines_).has_value());
    fsys::create_directories(record_);
    // Each double reads its settings from a file beside the engines: the machine root whose tables
    // it shares with the test, and a record directory of its own. Separate directories let a test
    // tell which engine ran.
    for (const char* id : {"mihomo", "sing-box", "nimbar"}) {
      std::ofstream(engines_ / (std::string(id) + ".double.json"))
          << nlohmann::json{{"machine_root", root_.path().string()},
                            {"record_dir", (record_ / id).string()}}
                 .dump();
      fsys::create_directories(record_ / id);
    }
    // The health URL names an IP address and no host, so the certificate is issued for that
    // address; verification by the checks would fail otherwise.
    auto server = vt::HttpServer::Start(
        {.tls = *ca_->Issue({}, {*netaddr::Address::Parse(kHealthAddress)}),
         .bind_address = kHealthAddress});
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    health_ = std::move(*server);
    health_->Handle("GET", "/generate_204", vt::Reply::Text(204, ""));
  }

  // Usable only after SetUp, because the port is read from the running server. The path must stay
  // the one SetUp registers.
  std::string HealthURL() const {
    return std::string("https://") + kHealthAddress + ":" + std::to_string(health_->port()) +
           "/generate_204";
  }
  // The server's certificate comes from the test's own CA, which the system's roots do not
  // include, so the starts must be given that CA.
  ManagedStartOptions Options() const { return {.trusted_roots_pem = ca_->CertificatePem()}; }
  // Either file is enough for true. A true result therefore shows at least one journal, while a
  // false one shows that both are gone.
  bool Journals() const {
    return fsys::exists(journal_) || fsys::exists(networkhost::recovery::AdapterIntentPath(journal_));
  }
  // Interfaces whose name is a managed adapter's.
  size_t ManagedAdapters() {
    // A failed snapshot counts as zero adapters, but the expectation has already failed the test
    // by then, so it cannot pass for a clean machine.
    auto rows = networkhost::inventory::SnapshotInterfaces(Context::Background());
    EXPECT_TRUE(rows.has_value());
    size_t n = 0;
    for (const auto& row : rows.value_or(std::vector<networkhost::inventory::InterfaceSnapshot>{})) {
      // Matches by the form of the name and not by one given name, so an adapter left over from an
      // earlier start is counted too.
      if (networkhost::recovery::validAdapterName(row.Alias)) ++n;
    }
    return n;
  }
  std::vector<int> Ports(int count) {
    Result<std::vector<int>> ports = reserveManagedPorts(count);
    EXPECT_TRUE(ports.has_value());
    return ports.value_or(std::vector<int>{});
  }

  // The order of these members matters: the paths are built from dir_, which must come first.
  // Destruction runs the other way, so the server stops before the directories go.
  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  fsys::path engines_ = dir_.path() / "engines";
  fsys::path work_ = dir_.path() / "work";
  fsys::path record_ = dir_.path() / "record";
  fsys::path journal_ = dir_.path() / "network.recovery.json";
  Result<vt::TestCa> ca_ = vt::TestCa::Create();
  std::unique_ptr<vt::HttpServer> health_;
};

// Both engines run one after the other on the same machine root and journal path, so the second
// start also depends on the first having cleaned up.
TEST_F(ManagedStartTest, EachSingleEngineStartsProvesItselfAndClosesCleanly) {
  for (const char* engine : {"mihomo", "sing-box"}) {
    SCOPED_TRACE(engine);
    // The server lives through both turns of the loop, so requests are counted from here and not
    // from zero.
    const size_t before = health_->Requests().size();
    ManagedStart started =
        StartManagedProfile(Context::Background(), testing::ManagedProfile(engine, HealthURL()),
                            testing::Endpoint(), Ports(1)[0], engines_, work_, journal_,
                            Options());
    // `error` is a Status, so holding a value means the start succeeded; the text is printed only
    // on failure.
    ASSERT_TRUE(started.error.has_value()) << started.error.error().Text();
    EXPECT_EQ(engine::TunnelState(*started.session), "tun_proxy_ready");
    // The journals must exist while the session runs, since they record what would have to be
    // undone. After Close the same check must be false.
    EXPECT_TRUE(Journals());
    EXPECT_EQ(ManagedAdapters(), 1u);
    // The health check through the engine and the direct data-plane probe each reached it.
    EXPECT_GE(health_->Requests().size(), before + 2);
    EXPECT_TRUE(started.session->ProbeProxy(Context::Background()).has_value());
    ASSERT_TRUE(started.session->Close(Context::Background()).has_value());
    EXPECT_FALSE(Journals());
    EXPECT_EQ(ManagedAdapters(), 0u);
  }
}

TEST_F(ManagedStartTest, TheNimbarChainCarriesTheTunnelAndItsHealthThroughTheBridge) {
  // The chain needs two different ports; equal or zero ones are refused, as the NimbarTable test
  // shows.
  const std::vector<int> ports = Ports(2);
  ManagedStart started = StartManagedNimbarProfile(
      Context::Background(), testing::ManagedProfile("nimbar", HealthURL()), testing::Endpoint(),
      ports[0], ports[1], engines_, work_, journal_, Options());
  ASSERT_TRUE(started.error.has_value()) << started.error.error().Text();
  EXPECT_EQ(engine::TunnelState(*started.session), "tun_proxy_ready");
  // Two engines run in the chain, yet only one managed adapter may appear.
  EXPECT_EQ(ManagedAdapters(), 1u);
  ASSERT_TRUE(started.session->Close(Context::Background()).has_value());
  EXPECT_FALSE(Journals());
  EXPECT_EQ(ManagedAdapters(), 0u);
}

TEST_F(ManagedStartTest, AnUpstreamThatRefusesEveryMethodFailsTheChainAtEngineStart) {
  profile::Profile refusing = testing::ManagedProfile("nimbar", HealthURL());
  // The session context is used here to tell the double to refuse every SOCKS method; the rest of
  // the profile is the one that starts well in the test above.
  refusing.SessionContext = "double-refuse_socks";
  const std::vector<int> ports = Ports(2);
  ManagedStart started = StartManagedNimbarProfile(Context::Background(), refusing,
                                                   testing::Endpoint(), ports[0], ports[1],
                                                   engines_, work_, journal_, Options());
  ASSERT_FALSE(started.error.has_value());
  // The text names only the stage that failed. The cause is kept inside the error and is found
  // through Is, so both are checked.
  EXPECT_EQ(started.error.error().Text(), "managed_startup_engine_start: failed");
  EXPECT_TRUE(started.error.error().Is(engine::kEngineChainReadinessFailed));
  // A failed start hands back no session, so the caller has nothing to close; the start itself
  // must have removed its journals.
  EXPECT_FALSE(started.session);
  EXPECT_FALSE(Journals());
  // The bridge never ran: the upstream's refusal ended the start before it.
  EXPECT_FALSE(fsys::exists(record_ / "sing-box" / "pid"));
}

TEST_F(ManagedStartTest, AnEngineThatDiesEndsItsSession) {
  ManagedStart started =
      StartManagedProfile(Context::Background(), testing::ManagedProfile("mihomo", HealthURL()),
                          testing::Endpoint(), Ports(1)[0], engines_, work_, journal_, Options());
  ASSERT_TRUE(started.error.has_value()) << started.error.error().Text();
  // The double writes its process id into its record directory. If the file is missing or empty,
  // pid stays 0 and the assertion below stops the test; kill with 0 would signal the test's own
  // process group.
  std::ifstream pid_file(record_ / "mihomo" / "pid");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Bounds the wait, so a death the session fails to notice ends in a test failure and not in a
  // hang.
  ScopedContext bounded = WithTimeout(Context::Background(), 60s);
  ASSERT_TRUE(started.session->DoneSignalOf().Wait(bounded.ctx).has_value());
  ASSERT_TRUE(started.session->Err().has_value());
  EXPECT_EQ(started.session->Err()->Text(), networkhost::managed::kTunnelEngineExited);
  // Nothing here calls Close: the session must have removed its journals and adapter by itself
  // before it signalled that it was done.
  EXPECT_FALSE(Journals());
  EXPECT_EQ(ManagedAdapters(), 0u);
}

TEST_F(ManagedStartTest, BuildRecordsAreCheckedForEachEngineItsOwnWay) {
  const std::vector<int> ports = Ports(2);
  Result<ManagedDependencies> chain = nimbarManagedDependencies(
      testing::ManagedProfile("nimbar", HealthURL()), ports[0], ports[1]);
  ASSERT_TRUE(chain.has_value());
  // SetUp installed complete engines, so this removal is the only difference the two loaders see.
  fsys::remove(engines_ / "sing-box.build.json");
  // The chain's loader refuses a missing record outright; the single engine's loader gives the
  // file system's own failure.
  EXPECT_EQ(loadNimbarChild(engines_, work_, "sing-box").error().Text(),
            engine::kEngineBinaryVerificationFailed);
  Result<std::shared_ptr<ManagedProcess>> single = loadManagedProcessFor(engines_, work_, "sing-box");
  ASSERT_FALSE(single.has_value());
  // Only inequality is checked, because the text of a file system error is not this test's to fix.
  EXPECT_NE(single.error().Text(), engine::kEngineBinaryVerificationFailed);
  // "nimbar" is refused for its id alone; it has a loader of its own and never goes through the
  // single engine's.
  EXPECT_EQ(loadManagedProcessFor(engines_, work_, "nimbar").error().Text(),
            engine::kEngineUnavailable);
  // The file is valid JSON whose id differs from "mihomo" only in the case of one letter, so the
  // id must be compared exactly.
  std::ofstream(engines_ / "mihomo.build.json") << R"({"id":"Mihomo","sha256":")" +
                                                       std::string(64, '0') + "\"}";
  EXPECT_EQ(loadManagedProcess(engines_, work_).error().Text(),
            engine::kEngineBinaryVerificationFailed);
}

// Needs neither root nor the fixture, because the arguments are refused before any engine is
// involved. The cases are equal ports, a zero port, a profile of another engine, and a third port
// that repeats the first.
TEST(NimbarTable, PortsAndTheBridgeSecret) {
  const profile::Profile nimbar = testing::ManagedProfile("nimbar", "https://8.8.8.8/");
  EXPECT_EQ(nimbarManagedDependencies(nimbar, 20000, 20000).error().Text(), "invalid_profile");
  EXPECT_EQ(nimbarManagedDependencies(nimbar, 0, 20000).error().Text(), "invalid_profile");
  EXPECT_EQ(nimbarManagedDependencies(testing::ManagedProfile("mihomo", "https://8.8.8.8/"),
                                      20000, 20001)
                .error()
                .Text(),
            "invalid_profile");
  EXPECT_EQ(
      nimbarManagedDependenciesWithDNS(nimbar, 20000, 20001, 20000, std::string(32, 'a'))
          .error()
          .Text(),
      "invalid_profile");

}

// Each start makes its own bridge secret, which only the bridge's configuration carries, and the
// chain's copy of that configuration is wiped once its start has returned.
TEST_F(ManagedStartTest, EachStartMakesItsOwnBridgeSecret) {
  const profile::Profile nimbar = testing::ManagedProfile("nimbar", HealthURL());
  // allow_host_bits accepts a prefix whose address has bits set beyond the prefix length, which a
  // strict parse would refuse.
  const netaddr::Prefix prefix =
      *netaddr::Prefix::Parse(kManagedTunPrefix, {.allow_host_bits = true});
  // A set keeps equal strings once, so a final size of 2 means that the two rounds produced
  // different secrets.
  std::set<std::string> secrets;
  for (int i = 0; i < 2; ++i) {
    Result<ManagedDependencies> deps = nimbarManagedDependencies(nimbar, 20000, 20001);
    ASSERT_TRUE(deps.has_value());
    // The compiler checks the pipeline's port against the health port.
    EXPECT_FALSE(deps->compile(nimbar, 20000, "VNL0123456789", prefix, testing::Endpoint()));
    // Compiling yields only the upstream's configuration. The bridge's is held by the process that
    // processConfig returns, which is why the secret is looked for there.
    Result<engine::Config> upstream =
        deps->compile(nimbar, 20001, "VNL0123456789", prefix, testing::Endpoint());
    ASSERT_TRUE(upstream.has_value()) << upstream.error().Text();
    EXPECT_EQ(upstream->Engine, "nimbar");
    ProcessResult loaded = deps->processConfig(engines_, work_, *upstream);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    // BridgeConfig belongs to the concrete chain type, hence the cast, which gives null for any
    // other process. The pointer owns nothing and is valid only while `loaded` lives.
    auto* chain = dynamic_cast<nimbarManagedProcess*>(loaded->get());
    ASSERT_NE(chain, nullptr);
    // The payload has to be read before Start is called, since Start wipes it.
    nlohmann::json bridge = nlohmann::json::parse(chain->BridgeConfig().Payload);
    std::string secret;
    for (const auto& in : bridge["inbounds"]) {
      // The password sits with the first user of the HTTP inbound. If there is no such inbound,
      // the secret stays empty and the length check fails.
      if (in["type"] == "http") secret = in["users"][0]["password"];
    }
    EXPECT_EQ(secret.size(), 32u);
    // The cast to unsigned char is required, because isalnum is undefined for negative values. The
    // permitted characters are those of URL-safe base64 without padding.
    EXPECT_TRUE(std::ranges::all_of(secret, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    })) << secret;
    secrets.insert(secret);
    // A context that has already ended makes Start fail, which shows that the wipe happens on the
    // failure path as well and not only after a successful start.
    ScopedContext ended = WithCancel(Context::Background());
    ended.cancel.Cancel();
    EXPECT_FALSE(chain->Start(ended.ctx, *upstream).has_value());
    EXPECT_TRUE(std::ranges::all_of(chain->BridgeConfig().Payload, [](char c) { return c == 0; }));
  }
  EXPECT_EQ(secrets.size(), 2u);
}

}  // namespace
}  // namespace vantora::managedtun
