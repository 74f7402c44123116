// The whole connect on an emulated machine: the host's session built by the assembly with the
// real engine (validation, launch, adapter discovery, probe round, stop and native cleanup), the
// Xray TUN double as the core answering the probes through its adapter, a subscription fetched
// from a loopback HTTPS backend, and the session methods served by the control server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/host/vuru_assembly.h"
#include "client/runtime/host/vuru_session.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/protection/overlay.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "client/runtime/vuru/coexistence/mesh_exceptions.h"
#include "client/runtime/vuru/engine/health_addresses.h"
#include "client/runtime/vuru/engine/probe_network.h"
#include "client/runtime/vuru/engine/xray_test_support.h"
#include "client/runtime/vuru/import/prepare.h"
#include "client/runtime/vuru/prepare/endpoints.h"
#include "client/runtime/vuru/session/recovered_owner.h"
#include "client/runtime/vuru/session/status.h"
#include "testing/host/host_test_support.h"
#include "testing/host/vuru_e2e_support.h"
#include "testing/host/vuru_work_test_support.h"
#include "testing/httpserver/http_server.h"
#include "testing/support/eventually.h"
#include "testing/support/piped_process.h"
#include "testing/support/root.h"
#include "testing/support/shared_testdata.h"

namespace vantora::host {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::Call;
using testing::Harness;

// The test host program; its standard input stays open (the host holds its session until
// killed).
using HostProcess = vantora::testing::PipedProcess;

class VuruConnectE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    ASSERT_NO_FATAL_FAILURE(folder_.Make(temp_.path()));
    work_path_ = folder_.path;
    work_ = folder_.dir;

    // The core: the double installed as the engine's Xray with a matching build record, told
    // to answer the probes with certificates of a CA the probe round alone trusts.
    Result<vantora::testing::TestCa> probe_ca = vantora::testing::TestCa::Create("Probe CA");
    ASSERT_TRUE(probe_ca) << probe_ca.error().Text();
    probe_ca_pem_ = probe_ca->CertificatePem();
    ASSERT_TRUE(probe_ca->Save(temp_.path() / "probe-ca.pem", temp_.path() / "probe-ca.key"));
    vuru::testing::InstallXrayDouble(engines_);
    fsys::create_directories(record_);
    vuru::testing::WriteText(engines_ / "xray.double.json",
                             json{{"machine_root", env_.root().string()},
                                  {"record_dir", record_.string()},
                                  {"ca_cert", (temp_.path() / "probe-ca.pem").string()},
                                  {"ca_key", (temp_.path() / "probe-ca.key").string()}}
                                 .dump());

    // The subscription backend under both service domains, and the server's name resolved.
    Result<vantora::testing::HttpsTestServer> https =
        vantora::testing::HttpsTestServer::Start({"sub.vantora.app", "sub.vantora.net"});
    ASSERT_TRUE(https) << https.error().Text();
    backend_ca_pem_ = https->ca.CertificatePem();
    backend_ = std::move(https->server);
    backend_->Handle("GET", e2e::kSubscriptionPath,
                     vantora::testing::Reply::Text(200, e2e::SubscriptionProfile()));
    ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer("edge.example.com",
                                                      {*netaddr::Address::Parse("203.0.113.7")}));
  }

  VuruAssemblyOptions Options() {
    return e2e::TestHostOptions({.engines = engines_,
                                 .work_root = work_,
                                 .signal_helper = VANTORA_CORE_BINARY,
                                 .probe_ca_pem = probe_ca_pem_,
                                 .backend_ca_pem = backend_ca_pem_,
                                 .backend_port = backend_->port()});
  }

  static json Reply(Harness& h, std::string method, std::string params) {
    return json::parse(Call(h.Req(std::move(method), std::move(params), h.epoch())));
  }

  // The session's methods served by a control server, as the service host serves them.
  static std::unique_ptr<Harness> Serve(const std::shared_ptr<vuru::VuruVPN>& vpn) {
    Controller controller;
    controller.Mode = LegacyMode{.VuruVPN = NewVuruSession(vpn)};
    return std::make_unique<Harness>(std::move(controller));
  }

  // The engine's adapters in the emulated tables.
  static std::vector<std::string> EngineAdapters(bool up_only = false) {
    std::vector<std::string> out;
    Result<json> dump = platform::DumpNet(Context::Background());
    EXPECT_TRUE(dump) << dump.error().Text();
    if (!dump) return out;
    for (const json& row : dump->value("interfaces", json::array())) {
      const std::string alias = row.value("alias", "");
      if (!alias.starts_with("VantoraVuru-")) continue;
      if (up_only && row.value("operStatus", 0) != 1) continue;
      out.push_back(alias);
    }
    return out;
  }
  // The engine's adapters as the driver leaves them once their process is gone: down.
  static bool SetEngineAdaptersDown() {
    Result<json> dump = platform::DumpNet(Context::Background());
    if (!dump) return false;
    json interfaces = dump->value("interfaces", json::array());
    for (json& row : interfaces) {
      if (row.value("alias", "").starts_with("VantoraVuru-")) row["operStatus"] = 2;
    }
    return platform::SeedNet(Context::Background(), {{"interfaces", interfaces}}).has_value();
  }
  static size_t Filters() {
    Result<platform::wfp_test::WfpDump> dump = platform::wfp_test::DumpWfp();
    EXPECT_TRUE(dump) << dump.error().Text();
    return dump ? dump->filters.size() : 0;
  }
  // The pid the double recorded when it started.
  pid_t CorePid() const {
    return static_cast<pid_t>(std::stol(vuru::testing::FileText(record_ / "pid")));
  }
  static bool ProcessGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }
  bool MarkerPresent() const { return fsys::exists(work_path_ / vuru::kVuruOwnerMarkerFile); }

  testing::HostFixtureEnv env_;
  fs::TestTempDir temp_;
  testing::VuruWorkFolder folder_;
  fsys::path work_path_;
  service::DataDir work_;
  fsys::path engines_ = temp_.path() / "engines";
  fsys::path record_ = temp_.path() / "record";
  std::string probe_ca_pem_;
  std::string backend_ca_pem_;
  std::unique_ptr<vantora::testing::HttpServer> backend_;
};

TEST_F(VuruConnectE2ETest, ConnectReachesConnectedAndStopLeavesNothingBehind) {
  Result<std::shared_ptr<VuruServiceSession>> session = newServiceVuruVPN(Options());
  ASSERT_TRUE(session) << session.error().Text();
  const std::shared_ptr<vuru::VuruVPN>& vpn = (*session)->vpn();
  const size_t filters_before = Filters();
  std::unique_ptr<Harness> h = Serve(vpn);

  json connected = Reply(*h, "connect_vuru_vpn", e2e::ConnectParams());
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  vuru::VuruVPNStatus status = vpn->Status();
  EXPECT_EQ(status.state, vuru::kStateConnected) << status.error_code << " " << status.error;
  // Healthy: the probe round trusts only the CA the core's far side signs with, so the answers
  // came through the core's adapter.
  EXPECT_TRUE(status.healthy);
  // The subscription came from the backend and the core runs with its adapter up.
  EXPECT_FALSE(backend_->Requests().empty());
  ASSERT_TRUE(fsys::exists(record_ / "up"));
  const pid_t core = CorePid();
  EXPECT_FALSE(ProcessGone(core));
  EXPECT_EQ(EngineAdapters(), std::vector<std::string>{std::string(vuru::kVuruAdapterName)});
  EXPECT_TRUE(MarkerPresent());
  const json config = json::parse(vuru::testing::FileText(record_ / "stdin"));
  // Addresses masked, and the error log in the protected work folder.
  EXPECT_EQ(config["log"]["maskAddress"], "half");
  EXPECT_EQ(fsys::path(config["log"].value("error", "")).parent_path(), work_path_);

  json stopped = Reply(*h, "stop_vuru_vpn", json{{"sessionId", status.session_id}}.dump());
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(vpn->Status().state, vuru::kStateIdle);
  EXPECT_TRUE(vpn->Idle());
  // The core ended on the console break, and everything it had is gone.
  EXPECT_EQ(vuru::testing::FileText(record_ / "ended"), "break");
  EXPECT_TRUE(vantora::testing::Eventually([&] { return ProcessGone(core); }));
  EXPECT_TRUE(EngineAdapters().empty());
  EXPECT_FALSE(MarkerPresent());
  EXPECT_EQ(Filters(), filters_before);
  ASSERT_TRUE(vpn->Shutdown(Context::Background()));
}

// Real client configurations written outside this project, each served as the subscription's
// body, reach "connected" through the core and leave nothing behind when stopped. The core is
// started with the subscription's own server.
TEST_F(VuruConnectE2ETest, RealSubscriptionsReachConnected) {
  const fsys::path examples = vantora::testing::SharedTestData("xray-examples");
  VANTORA_REQUIRE_SHARED_TESTDATA(examples);
  struct Case {
    const char* file;
    const char* server;  // the endpoint the core is given
  };
  const Case cases[] = {
      {"vless-reality-vision.json", "203.0.113.10 443"},  // VLESS in the flat form
      {"vmess-tcp.json", "203.0.113.10 1234"},
      {"shadowsocks-tcp.json", "203.0.113.20 8388"},
  };
  Result<std::shared_ptr<VuruServiceSession>> session = newServiceVuruVPN(Options());
  ASSERT_TRUE(session) << session.error().Text();
  const std::shared_ptr<vuru::VuruVPN>& vpn = (*session)->vpn();
  const size_t filters_before = Filters();
  std::unique_ptr<Harness> h = Serve(vpn);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    backend_->Handle("GET", e2e::kSubscriptionPath,
                     vantora::testing::Reply::Text(200, fs::TestTempDir::Read(examples / c.file)));
    fsys::remove_all(record_);
    fsys::create_directories(record_);

    json connected = Reply(*h, "connect_vuru_vpn", e2e::ConnectParams());
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    vuru::VuruVPNStatus status = vpn->Status();
    ASSERT_EQ(status.state, vuru::kStateConnected) << status.error_code << " " << status.error;
    EXPECT_TRUE(status.healthy);
    const std::string config = vuru::testing::FileText(record_ / "stdin");
    Result<std::vector<vuru::ServerEndpoint>> servers = vuru::vuruServerEndpoints(config);
    ASSERT_TRUE(servers) << config;
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ(servers->front().Address.ToString() + " " + std::to_string(servers->front().Port),
              c.server);
    const pid_t core = CorePid();

    json stopped = Reply(*h, "stop_vuru_vpn", json{{"sessionId", status.session_id}}.dump());
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_EQ(vpn->Status().state, vuru::kStateIdle);
    EXPECT_TRUE(vantora::testing::Eventually([&] { return ProcessGone(core); }));
    EXPECT_TRUE(EngineAdapters().empty());
    EXPECT_FALSE(MarkerPresent());
    EXPECT_EQ(Filters(), filters_before);
  }
  ASSERT_TRUE(vpn->Shutdown(Context::Background()));
}

// A strict session with LAN bypass keeps a mesh VPN beside the tunnel working: the permits the
// engine lays over the guard name the mesh VPN's routed prefix on its own adapter.
TEST_F(VuruConnectE2ETest, StrictSessionKeepsTheMeshVpnRoutesReachable) {
  constexpr uint64_t kMeshLuid = 4242;
  Result<json> machine = platform::DumpNet(Context::Background());
  ASSERT_TRUE(machine) << machine.error().Text();
  json net = *machine;
  net["interfaces"].push_back(
      {{"index", 40},
       {"alias", "Mesh"},
       {"description", "Virtual " + std::string(vuru::kVuruMeshAdapterWord) + " adapter"},
       {"type", 53},
       {"operStatus", 1},
       {"presence", "present"},
       {"ipv4", {{"metric", 5}}},
       {"luid", kMeshLuid}});
  net["routes"].push_back({{"destination", "100.64.0.0/10"},
                           {"index", 40},
                           {"metric", 0},
                           {"protocol", 3},
                           {"immortal", false}});
  ASSERT_TRUE(platform::SeedNet(Context::Background(), net));

  Result<std::shared_ptr<VuruServiceSession>> session = newServiceVuruVPN(Options());
  ASSERT_TRUE(session) << session.error().Text();
  const std::shared_ptr<vuru::VuruVPN>& vpn = (*session)->vpn();
  ASSERT_TRUE(vpn->SetStrictMode(true));
  json params = json::parse(e2e::ConnectParams());
  params["lanBypass"] = true;
  Status connected = vpn->Connect(Context::Background(), params.dump());
  ASSERT_TRUE(connected) << connected.error().Text();
  ASSERT_EQ(vpn->Status().state, vuru::kStateConnected);

  Result<platform::wfp_test::WfpDump> dump = platform::wfp_test::DumpWfp();
  ASSERT_TRUE(dump) << dump.error().Text();
  size_t mesh_rules = 0;
  for (const platform::WfpFilter& filter : dump->filters) {
    if (filter.name != networkhost::protection::kRuleMeshRoute &&
        filter.name != networkhost::protection::kRuleMeshIcmp) {
      continue;
    }
    ++mesh_rules;
    bool prefix = false;
    bool adapter = false;
    for (const platform::WfpCondition& condition : filter.conditions) {
      prefix |= condition.field == platform::WfpField::kRemoteAddress && condition.address &&
                condition.address->ToString() == "100.64.0.0/10";
      adapter |= condition.field == platform::WfpField::kNextHopInterface &&
                 condition.value == kMeshLuid;
    }
    EXPECT_TRUE(prefix && adapter) << filter.name;
  }
  // TCP, UDP and ICMP towards the prefix.
  EXPECT_EQ(mesh_rules, 3u);
  ASSERT_TRUE(vpn->Stop(Context::Background(), vpn->Status().session_id));
  ASSERT_TRUE(vpn->Shutdown(Context::Background()));
}

// A strict session whose host dies (SIGKILL, no stop): the guard stays in the filter store, the
// next host on the same machine says so, and releasing the guard clears it.
TEST_F(VuruConnectE2ETest, StrictGuardOutlivesAKilledHostAndTheNextHostRecoversIt) {
  const size_t filters_before = Filters();
  // The host program reads the backend's CA from a file; the probe CA is saved beside it.
  fs::TestTempDir::Write(temp_.path() / "backend-ca.pem", backend_ca_pem_);
  HostProcess host = HostProcess::Start(
      {VANTORA_VURU_E2E_HOST, engines_.string(), work_path_.string(), VANTORA_CORE_BINARY,
       (temp_.path() / "probe-ca.pem").string(), (temp_.path() / "backend-ca.pem").string(),
       std::to_string(backend_->port())});
  ASSERT_GT(host.pid, 0);
  ASSERT_EQ(host.Line(), vuru::kStateConnected);
  EXPECT_GT(Filters(), filters_before);
  const pid_t core = CorePid();
  host.Kill();
  // The kill-on-close job takes the core down with the host. The core had no chance to take its
  // adapter away; on the real machine the driver sets the adapter of a closed session down, which
  // the emulated tables do not do by themselves, so the test does it as the driver would.
  ASSERT_TRUE(vantora::testing::Eventually([&] { return ProcessGone(core); }));
  EXPECT_EQ(EngineAdapters(), std::vector<std::string>{std::string(vuru::kVuruAdapterName)});
  ASSERT_TRUE(SetEngineAdaptersDown());
  // The host is gone without a stop: its strict guard remains.
  EXPECT_GT(Filters(), filters_before);

  Result<std::shared_ptr<VuruServiceSession>> session = newServiceVuruVPN(Options());
  ASSERT_TRUE(session) << session.error().Text();
  const std::shared_ptr<vuru::VuruVPN>& vpn = (*session)->vpn();
  const vuru::VuruVPNStatus after_crash = vpn->Status();
  // Honest about the guard it found: protected, not idle, with the strict choice kept.
  EXPECT_EQ(after_crash.state, vuru::kStateProtected) << after_crash.error_code;
  EXPECT_TRUE(after_crash.protection_active);
  EXPECT_TRUE(after_crash.strict_mode);
  EXPECT_FALSE(vpn->Idle());
  EXPECT_GT(Filters(), filters_before);
  // The killed core's adapter was retired by the start-up: down and with nothing on it, and
  // its marker gone.
  EXPECT_TRUE(EngineAdapters(/*up_only=*/true).empty());
  EXPECT_FALSE(MarkerPresent());

  // Releasing the guard that outlived its session clears the filter store.
  ASSERT_TRUE(vpn->ReleaseProtection(Context::Background()));
  EXPECT_EQ(vpn->Status().state, vuru::kStateIdle);
  EXPECT_FALSE(vpn->Status().protection_active);
  EXPECT_EQ(Filters(), filters_before);
  ASSERT_TRUE(vpn->Shutdown(Context::Background()));
}

// Figures: connect to "connected" and stop, each over several runs, medians printed.
TEST_F(VuruConnectE2ETest, ConnectAndStopFigures) {
  Result<std::shared_ptr<VuruServiceSession>> session = newServiceVuruVPN(Options());
  ASSERT_TRUE(session) << session.error().Text();
  const std::shared_ptr<vuru::VuruVPN>& vpn = (*session)->vpn();
  std::vector<double> connects;
  std::vector<double> stops;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    Status connected = vpn->Connect(Context::Background(), e2e::ConnectParams());
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(connected) << connected.error().Text();
    ASSERT_EQ(vpn->Status().state, vuru::kStateConnected);
    Status stopped = vpn->Stop(Context::Background(), vpn->Status().session_id);
    const auto t2 = std::chrono::steady_clock::now();
    ASSERT_TRUE(stopped) << stopped.error().Text();
    connects.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    stops.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  auto median = [](std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  std::cout << "connect to connected: median " << median(connects) << " ms; stop: median "
            << median(stops) << " ms (" << connects.size() << " runs)\n";
  ASSERT_TRUE(vpn->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace vantora::host
