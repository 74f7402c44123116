// The tracked proxy mode as the host assembles it: the owned proxy manager over an engine
// manager running real v2ray as Xray, bound into the controller and the network lifecycle,
// with the record stores in a private data folder, served on the control pipe. A client follows
// a connect to the end, curl carries traffic through the proxy it started, a failed connect
// keeps the proxy claimed until it is stopped, and the binding shares the lifecycle lock and
// the stop flag with the other network work.
#include "client/runtime/host/tracked_proxy_binding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "client/runtime/engine/manager/manager.h"
#include "client/runtime/host/reply_codes.h"
#include "testing/host/host_test_support.h"
#include "testing/trackedhost/tracked_test_support.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"
#include "testing/support/eventually.h"

namespace vantora::host {
namespace {

namespace stdfs = std::filesystem;
using testing::Call;
using testing::Harness;

std::string HexKey(int n) { return testing::HexId(n); }

// The test profiles, remembering the port the manager gave the last core.
class PortRecordingCodec : public vantora::testing::TestProfileCodec {
 public:
  Result<engine::Config> CompileRuntime(const engine::EngineProfile& profile,
                                        int port) const override {
    last_port = port;
    return TestProfileCodec::CompileRuntime(profile, port);
  }
  mutable std::atomic<int> last_port{0};
};

// A VPN session that is always idle: the tracked host keeps the service's session beside it.
class IdleSession final : public VuruSession {
 public:
  void Dispatch(const Context&, const RequestInfo&, const Request&, Response& reply) override {
    reply.error = "vuru_vpn_idle";
  }
  Status Shutdown(const Context&) override { return OkStatus(); }
};

class TrackedProxyHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_ = testing::StartEnginesAndHealth(engines_.path());
    ASSERT_TRUE(http_);
    http_->Handle("GET", "/page", [](const vantora::testing::RecordedRequest&) {
      return vantora::testing::Reply::Text(200, "through the proxy");
    });
    data_ = testing::MakeRecordDataFolder(home_.path());
    data_fd_ = ::open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  void TearDown() override {
    if (data_fd_ >= 0) ::close(data_fd_);
  }

  // The controller as the host builds it in the tracked proxy mode.
  Controller Build(std::shared_ptr<engine::OwnedProxyManager>& owned) {
    engines_manager_ = std::make_shared<engine::Manager>(engine::ManagerOptions{
        engines_.path(), home_.path() / "tracked-proxy-work", codec_});
    owned = std::make_shared<engine::OwnedProxyManager>(
        engine::EngineManagerBackend(engines_manager_));
    NetworkControlFunctions functions;
    functions.guard = [](const Context&) -> Result<std::string> { return std::string(); };
    functions.idle = [] { return true; };
    network_ = std::make_shared<NetworkControl>(std::move(functions));
    LegacyMode legacy;
    legacy.VuruVPN = std::make_shared<IdleSession>();
    legacy.Guard = [](const Context&) -> Result<std::string> { return std::string(); };
    Controller controller;
    controller.Mode = std::move(legacy);
    controller.Diagnostic = [](const Context&, std::string_view) -> Result<std::string> {
      return std::string("{}");
    };
    EXPECT_TRUE(configureCoordinatedOwnedProxyController(controller, owned, EngineView(),
                                                         network_));
    const fs::Folder data{data_fd_, data_};
    auto closures = openServiceProxyClosureStore(data).value();
    auto recovery = ProxyRecoveryStore::Open(
                        data, [](std::string_view) { return OkStatus(); },
                        [](const Context&, std::string_view) { return OkStatus(); }, closures)
                        .value();
    offerProxyRecords(std::get<TrackedProxyMode>(controller.Mode), closures, recovery, nullptr);
    return controller;
  }

  EngineViewFn EngineView() {
    return [codec = codec_](const Profile& profile) { return codec->Parse(profile.document); };
  }

  ServerOptions Options() {
    ServerOptions o;
    o.profiles = testing::JsonObjectCodec();
    return o;
  }

  std::string XrayProfile(const std::string& health_path) {
    return R"({"engine":"xray","auth":{"password":"secret"},"healthUrl":")" +
           http_->Url(health_path) + R"("})";
  }

  static nlohmann::json Ask(Harness& h, const std::string& method, const std::string& params) {
    return nlohmann::json::parse(Call(h.Req(method, params, h.epoch())));
  }
  static std::string Begin(const std::string& key, const std::string& profile) {
    return R"({"requestKey":")" + key + R"(","profile":)" + profile + "}";
  }
  static std::string ById(const std::string& id) { return R"({"operationId":")" + id + R"("})"; }
  // The operation's state once its connect has returned.
  static std::string Settled(Harness& h, const std::string& id) {
    std::string state;
    EXPECT_TRUE(vantora::testing::Eventually([&] {
      nlohmann::json s = Ask(h, "connect_operation_status", ById(id))["diagnostic"];
      state = s.value("state", "");
      return s.value("callbackFinished", false);
    }));
    return state;
  }

  // An HTTP request through the proxy on `port` by curl, as any proxy client makes it.
  std::string CurlThroughProxy(int port) {
    const std::string command = "curl -s --max-time 30 -x http://vantora:secret@127.0.0.1:" +
                                std::to_string(port) + " " + http_->Url("/page") + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  }

  testing::HostFixtureEnv env_;
  fs::TestTempDir engines_;
  fs::TestTempDir home_;
  stdfs::path data_;
  int data_fd_ = -1;
  std::shared_ptr<PortRecordingCodec> codec_ = std::make_shared<PortRecordingCodec>();
  std::unique_ptr<vantora::testing::HttpServer> http_;
  std::shared_ptr<engine::Manager> engines_manager_;
  std::shared_ptr<NetworkControl> network_;
};

TEST_F(TrackedProxyHostTest, IdentityAndLegacyMutations) {
  std::shared_ptr<engine::OwnedProxyManager> owned;
  Harness h(Build(owned), Options());
  nlohmann::json identity = Ask(h, "host_identity", "")["diagnostic"];
  for (const char* flag : {"available", "closureReceiptsAvailable", "closureKeyLookupAvailable",
                           "crashRecoveryAvailable", "managedTunEpochRequired",
                           "vuruVPNAvailable"}) {
    EXPECT_EQ(identity[flag], true) << flag;
  }
  EXPECT_EQ(identity["vpnVerified"], false);
  for (const char* method : {"network_lab_start", "connect_profile", "stop", "start_profile"}) {
    EXPECT_EQ(Ask(h, method, "")["error"], "tracked_lifecycle_required") << method;
  }
}

TEST_F(TrackedProxyHostTest, ConnectCarriesTrafficAndStopLeavesNothing) {
  if (!vantora::testing::V2rayAvailable()) GTEST_SKIP() << "v2ray is not installed";
  std::shared_ptr<engine::OwnedProxyManager> owned;
  Harness h(Build(owned), Options());
  nlohmann::json begun = Ask(h, "begin_proxy_connect", Begin(HexKey(1), XrayProfile("/health")));
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  const std::string id = begun["diagnostic"]["operationId"];
  ASSERT_EQ(Settled(h, id), "completed");
  nlohmann::json status = Ask(h, "status", "");
  EXPECT_EQ(status["state"], "proxy_ready");
  EXPECT_EQ(status["proxyOperationId"], id);
  EXPECT_FALSE(network_->IdleTest()());
  // A real client reaches the page through the proxy the operation started.
  EXPECT_EQ(CurlThroughProxy(codec_->last_port), "through the proxy");
  // The health check of the owning operation, and of another.
  Request health = h.Req("health_remote", XrayProfile("/health"), h.epoch());
  health.proxy_operation_id = id;
  EXPECT_EQ(nlohmann::json::parse(Call(health))["ok"], true);
  health.proxy_operation_id = HexKey(77);
  EXPECT_EQ(nlohmann::json::parse(Call(health))["ok"], false);

  nlohmann::json stopped = Ask(h, "stop_proxy_operation", ById(id));
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(stopped["diagnostic"]["state"], "closed");
  EXPECT_TRUE(engines_manager_->ConfirmProxyRetired(Context::Background()));
  EXPECT_EQ(Ask(h, "status", "")["state"], "idle");
  EXPECT_TRUE(network_->IdleTest()());
  EXPECT_EQ(Ask(h, "lookup_proxy_closure_receipt",
                R"({"hostEpoch":")" + h.epoch() + R"(","requestKey":")" + HexKey(1) + R"("})")
                ["diagnostic"]["operationId"],
            id);
}

TEST_F(TrackedProxyHostTest, AFailedConnectKeepsTheProxyClaimedUntilStopped) {
  if (!vantora::testing::V2rayAvailable()) GTEST_SKIP() << "v2ray is not installed";
  http_->Handle("GET", "/broken", [](const vantora::testing::RecordedRequest&) {
    return vantora::testing::Reply::Text(500, "");
  });
  std::shared_ptr<engine::OwnedProxyManager> owned;
  Harness h(Build(owned), Options());
  nlohmann::json begun = Ask(h, "begin_proxy_connect", Begin(HexKey(1), XrayProfile("/broken")));
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  const std::string id = begun["diagnostic"]["operationId"];
  EXPECT_EQ(Settled(h, id), "failed_unconfirmed");
  nlohmann::json status = Ask(h, "status", "");
  EXPECT_EQ(status["state"], "proxy_cleanup_required");
  EXPECT_EQ(status["proxyOperationId"], id);
  // Nothing else may connect: the registry is held, and the owned proxy is claimed.
  EXPECT_EQ(Ask(h, "begin_proxy_connect", Begin(HexKey(2), XrayProfile("/health")))["error"],
            "operation_busy_or_unconfirmed");
  engine::EngineProfile other = codec_->Parse(XrayProfile("/health")).value();
  EXPECT_EQ(owned->Connect(Context::Background(), HexKey(9), other).error().Text(),
            "proxy_owner_busy");
  ASSERT_EQ(Ask(h, "stop_proxy_operation", ById(id))["diagnostic"]["state"], "closed");
  EXPECT_EQ(Ask(h, "status", "")["state"], "idle");
  nlohmann::json next = Ask(h, "begin_proxy_connect", Begin(HexKey(2), XrayProfile("/health")));
  ASSERT_EQ(next["ok"], true) << next.dump();
  EXPECT_EQ(Settled(h, next["diagnostic"]["operationId"]), "completed");
}

TEST_F(TrackedProxyHostTest, BindingSharesTheLifecycleLockAndTheStopFlag) {
  std::shared_ptr<engine::OwnedProxyManager> owned;
  Controller controller = Build(owned);
  // A second binding changes nothing.
  Controller copy = controller;
  EXPECT_EQ(configureCoordinatedOwnedProxyController(copy, owned, EngineView(), network_)
                .error()
                .Text(),
            "owned_proxy_already_configured");
  Controller without_guard;
  EXPECT_EQ(configureOwnedProxyController(without_guard, owned, EngineView()).error().Text(),
            "owned_proxy_configuration_required");

  const TrackedProxyMode& mode = std::get<TrackedProxyMode>(controller.Mode);
  const Context ctx = Context::Background();
  Profile profile;
  profile.document = R"({"engine":"sing-box"})";
  ASSERT_TRUE(network_->lifecycle().TryLock());  // a VPN connect or a lab holds it
  EXPECT_EQ(mode.TrackedProxyConnect(ctx, profile, HexKey(1)).error().Text(),
            "network_operation_busy");
  EXPECT_EQ(mode.ReconcileProxyOperation(ctx, HexKey(1)).error().Text(),
            "network_operation_busy");
  EXPECT_EQ(mode.ShutdownTrackedProxy(ctx).error().Text(), "network_operation_busy");
  network_->lifecycle().Unlock();
  // The stop flag stays set although that shutdown was busy.
  EXPECT_EQ(mode.TrackedProxyConnect(ctx, profile, HexKey(1)).error().Text(), "host_stopping");
  EXPECT_EQ(mode.Health(ctx, profile, HexKey(1)).error().Text(), "host_stopping");
}

}  // namespace
}  // namespace vantora::host
