// The controller's desktop path against the real session client (over the stand-in core
// program), from the client's own thread and from another one, and the controller's reports
// through the crash report service.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "mobile/core/appservices/app_services.h"
#include "mobile/core/appservices/vuru_desktop_session.h"
#include "testing/mobile/android_host_double.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/test_support.h"
#include "ui/support/crash_report_service.h"
#include "ui/vuru/vuru_service_test_support.h"

namespace vantora::mobile {
namespace {

using ui::testing::WaitUntil;
using ui::vuru::testing::CalledMethods;
using ui::vuru::testing::CoreFixture;
using ui::vuru::testing::HostScript;
using ui::vuru::testing::InputsOf;
using ui::vuru::testing::kTestLink;
using ui::vuru::testing::Reply;
using ui::vuru::testing::ServiceHarness;
using M = MobileConnectionStatus;

constexpr char kConnected[] =
    R"({"ok":true,"diagnostic":{"state":"connected","healthy":true,"sessionId":"s1"}})";
constexpr char kIdle[] = R"({"ok":true,"diagnostic":{"state":"idle"}})";

// The real session client running the stand-in core with a script, holding the test link, and
// the controller over it.
struct DesktopStack {
  // The script is set before the harness is built over the core, and the session needs the
  // harness's service, so the order of these steps matters. The host double answers prepareVpn
  // with true, so a controller that asks for it is not held up there.
  explicit DesktopStack(const nlohmann::json& script) {
    core.Script(HostScript(script));
    harness = std::make_unique<ServiceHarness>(core);
    harness->Subscribe();
    session = std::make_unique<VuruDesktopSession>(*harness->service);
    host.AnswerValue("prepareVpn", true);
  }
  // The options carry a raw pointer to the stack's session, so the stack must outlive the
  // controller. The tests keep to this by declaring the stack first.
  std::unique_ptr<MobileVpnController> Controller(MobileVpnControllerOptions options = {}) {
    options.desktop = session.get();
    return std::make_unique<MobileVpnController>(bridge, std::move(options));
  }

  // Members are destroyed in reverse order: the bridge goes before the host it refers to, and the
  // session drops its status connections before the harness and its service go.
  CoreFixture core;
  std::unique_ptr<ServiceHarness> harness;
  std::unique_ptr<VuruDesktopSession> session;
  vantora::testing::AndroidHostDouble host;
  MethodChannelMobilePlatformBridge bridge{host, host};
};

// One connect and one disconnect through the desktop session. The host double's startVpn and
// stopVpn counts must stay at zero, which shows that the controller took the desktop path and not
// the Android one.
TEST(DesktopSessionAdapter, ControllerDrivesTheRealClient) {
  DesktopStack stack({{"vuru_vpn_status", Reply(kIdle)},
                      {"connect_vuru_vpn", Reply(kConnected)},
                      {"stop_vuru_vpn", Reply(kIdle)}});
  const CoreFixture& core = stack.core;
  const vantora::testing::AndroidHostDouble& host = stack.host;
  std::unique_ptr<MobileVpnController> controller = stack.Controller();
  MobileVpnController& c = *controller;
  const Context ctx = Context::Background();

  // The start-up read the stored link and asked the host for its status once.
  EXPECT_EQ(c.state().subscriptionUrl, kTestLink);
  EXPECT_EQ(InputsOf(core, "vuru_vpn_status").size(), 1u);
  EXPECT_EQ(c.state().status, M::disconnected);

  c.connect(ctx);
  // The outcome of a connect arrives as a published status, so the test waits for the state to
  // change instead of reading it right after the call.
  ASSERT_TRUE(WaitUntil([&] { return c.state().status == M::connected; }));
  EXPECT_TRUE(c.state().healthy);
  EXPECT_TRUE(c.state().connectedSince);
  EXPECT_EQ(host.CallsOf("startVpn"), 0u);
  EXPECT_EQ(InputsOf(core, "connect_vuru_vpn").size(), 1u);

  c.disconnect(ctx);
  EXPECT_EQ(c.state().status, M::disconnected);
  // The id "s1" comes from the scripted connect reply, so this also checks that the stop names the
  // session that was opened.
  EXPECT_EQ(InputsOf(core, "stop_vuru_vpn"), std::vector<std::string>{R"({"sessionId":"s1"})"});
  EXPECT_EQ(host.CallsOf("stopVpn"), 0u);
}

// From another thread each call is handed to the client's thread, whose events keep running.
TEST(DesktopSessionAdapter, CallsFromAnotherThreadRunOnTheClientsThread) {
  CoreFixture core;
  core.Script(HostScript({{"vuru_vpn_status", Reply(kIdle)}}));
  ServiceHarness h(core);
  VuruDesktopSession session(*h.service);
  std::vector<DesktopSessionState> published;
  // The listener fills `published` on the client's thread, and the vector is read only after the
  // worker has been joined.
  session.listenStatus([&](const DesktopSessionState& s) { published.push_back(s); });

  std::optional<Result<DesktopSubscription>> refused, saved;
  std::optional<Result<std::optional<DesktopSubscription>>> stored;
  std::optional<Result<DesktopSessionState>> status;
  std::atomic<bool> finished = false;
  std::thread worker([&] {
    // Bounded so that a client whose thread stopped serving ends the worker, not the test run.
    ScopedContext bounded = WithTimeout(Context::Background(), std::chrono::seconds(120));
    const Context& ctx = bounded.ctx;
    refused = session.saveSubscription(ctx, "ftp://nowhere");
    saved = session.saveSubscription(ctx, std::string("  ") + kTestLink);
    stored = session.getSubscription(ctx);
    status = session.getStatus(ctx);
    finished = true;
  });
  // The wait must come before the join: the worker's calls are queued to the client's thread, and
  // a join here first would block the very thread that has to answer them.
  const bool ended = WaitUntil([&] { return finished.load(); }, 60000);
  worker.join();
  ASSERT_TRUE(ended);

  // The outer optional says the call was made, and the Result inside it says how it ended. A link
  // the client refuses must come back as kSubscriptionArgument with the reason as its text.
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(refused->error().Is(kSubscriptionArgument)) << refused->error().Text();
  EXPECT_FALSE(refused->error().Text().empty());
  ASSERT_TRUE(*saved) << saved->error().Text();
  // The link was passed with two leading spaces; the saved one must equal the bare link.
  EXPECT_EQ((*saved)->url, kTestLink);
  ASSERT_TRUE(*stored);
  ASSERT_TRUE(**stored);
  EXPECT_EQ((**stored)->url, kTestLink);
  ASSERT_TRUE(*status);
  EXPECT_EQ((*status)->status, DesktopSessionStatus::disconnected);
  EXPECT_EQ(InputsOf(core, "vuru_vpn_status").size(), 1u);
  EXPECT_FALSE(published.empty()) << "the status read was published on the client's thread";
}

// The context is cancelled before either call. Await tests it before it starts anything, so both
// calls fail and the core's list of called methods stays empty.
TEST(DesktopSessionAdapter, AnEndedContextStartsNothing) {
  CoreFixture core;
  core.Script(HostScript({{"connect_vuru_vpn", Reply(kConnected)}}));
  ServiceHarness h(core);
  h.Subscribe();
  VuruDesktopSession session(*h.service);
  ScopedContext scope = WithCancel(Context::Background());
  scope.cancel.Cancel();
  EXPECT_FALSE(session.connect(scope.ctx));
  EXPECT_FALSE(session.getStatus(scope.ctx));
  EXPECT_TRUE(CalledMethods(core).empty());
}

TEST(DesktopSessionAdapter, StatusFieldsReachTheController) {
  ui::vuru::VuruVpnStatus status;
  status.status = ui::vuru::VuruConnectionStatus::kProtected;
  status.healthy = true;
  status.errorMessage = QStringLiteral("Защита включена");
  // The time ends in 123 milliseconds, so a conversion that rounded to whole seconds would fail
  // the comparison below.
  status.connectedSince = QDateTime::fromMSecsSinceEpoch(1'800'000'000'123, Qt::UTC);
  DesktopSessionState state = DesktopStateOf(status);
  EXPECT_EQ(state.status, DesktopSessionStatus::protectedState);
  EXPECT_TRUE(state.healthy);
  EXPECT_EQ(state.errorMessage, "Защита включена");
  EXPECT_EQ(state.connectedSince, WallTime(std::chrono::milliseconds(1'800'000'000'123)));
  // A default status has no connection time, and that must stay absent instead of turning into the
  // epoch.
  EXPECT_FALSE(DesktopStateOf(ui::vuru::VuruVpnStatus{}).connectedSince);
}

// The controller's start hands the crash report service the user's settings before anything
// else, and its first error then reaches the crash endpoint as an Android connection error.
TEST(DesktopSessionAdapter, ControllerErrorsReachTheCrashReportService) {
  // Guards `bodies`, which the post callback fills and the test reads, so the two may run on
  // different threads.
  std::mutex mu;
  std::vector<std::string> bodies;
  ui::support::CrashReportService reports(ui::support::CrashReportService::Options{
      .client_version = QStringLiteral("1.2.3"),
      .post = [&](const Context&, const std::string&, const ui::support::BackendHeaders&,
                  const std::string& body) -> Result<int> {
        std::lock_guard lock(mu);
        bodies.push_back(body);
        return 200;
      }});
  // The stored settings allow crash reports, but the service knows nothing of them until the
  // controller's start runs the hook.
  ui::settings::SettingsService settings(std::make_unique<ui::settings::testing::MemoryStorage>(
      R"({"send_crash_reports": true, "update_channel": "vuru"})"));
  settings.Load();
  EXPECT_FALSE(reports.isReportingEnabled()) << "no settings followed yet";

  // The scripted connect reply fails with an error code, which is what drives the controller into
  // its error state and makes it file a report.
  DesktopStack stack({{"vuru_vpn_status", Reply(kIdle)},
                      {"connect_vuru_vpn", Reply(R"({"ok":false,"errorCode":"vuru_engine_exited"})", 1)}});
  MobileVpnControllerOptions options;
  UseCrashReportService(options, &settings, &reports);
  std::unique_ptr<MobileVpnController> controller = stack.Controller(options);
  MobileVpnController& c = *controller;
  // The hook only queues the configure call, so reporting turns on some time after the controller
  // is built. Waiting here makes sure it is on before the failing connect.
  ASSERT_TRUE(WaitUntil([&] { return reports.isReportingEnabled(); }));

  c.connect(Context::Background());
  ASSERT_TRUE(WaitUntil([&] { return c.state().status == M::error; }));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !bodies.empty();
  }, 60000));
  // The lock is held to the end of the test, so no later post can change `bodies` while the first
  // one is examined.
  std::lock_guard lock(mu);
  const nlohmann::json body = nlohmann::json::parse(bodies.front());
  EXPECT_EQ(body["error_code"], "ANDROID_CONNECTION_ERROR");
  EXPECT_EQ(body["platform"], "android");
  // The report must carry the same message that the controller's state shows.
  EXPECT_EQ(body["error_message"], c.state().errorMessage.value_or(""));
}

// The app list and the domain list hold different strings, so swapping the two in
// ConnectSettingsOf would fail here.
TEST(DesktopSessionAdapter, ConnectSettingsComeFromTheClientSettings) {
  ui::settings::ClientSettings settings = ui::settings::ClientSettings::FromRawJson(
      R"({"transport_protocol": "xhttp", "app_bypass_list": ["com.a.b"],
          "custom_bypass_domains": ["example.org"], "lan_bypass": false, "game_bypass": false,
          "block_ipv6": false})");
  MobileConnectSettings connect = ConnectSettingsOf(settings);
  EXPECT_EQ(connect.transportProtocol, "xhttp");
  EXPECT_EQ(connect.perAppBypass, std::vector<std::string>{"com.a.b"});
  EXPECT_EQ(connect.customBypassDomains, std::vector<std::string>{"example.org"});
  EXPECT_FALSE(connect.lanBypass);
  EXPECT_FALSE(connect.gameBypass);
  EXPECT_FALSE(connect.blockIpv6);
}

}  // namespace
}  // namespace vantora::mobile
