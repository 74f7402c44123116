/*
 * Tests the mobile controller from above, through its public calls, with a host double below it
 * and a loopback HTTPS server in place of the subscription service. Test bodies first change the
 * host's prepared answers, then call Controller(), because building the controller already asks
 * the host questions. After that they push input from three sides (controller calls, host events
 * and deep links, server replies) and read the outcome from c.state(), from the calls the host
 * recorded and from the collected error reports. The last test needs none of this and checks the
 * copy rules of the state value by itself.
 */
#include "mobile/core/controller.h"

#include <gtest/gtest.h>

#include "client/runtime/profile/subscription/link_policy.h"
#include "mobile/core/documents.h"
#include "testing/httpserver/http_server.h"
#include "testing/mobile/android_host_double.h"

namespace vantora::mobile {
namespace {

using vantora::testing::AndroidHostDouble;

// The server's certificate, the connection override and the links built by Link() all take the
// name from here. They have to agree, or the request would miss the override or fail the
// certificate's name check.
std::string SubscriptionHost() { return "sub." + std::string(profile::subscription::PrimaryServiceDomain()); }

// The controller over the bridge and the Android host's side of its channels; subscriptions
// come from a loopback HTTPS gateway answering under the service's name.
class MobileControllerTest : public ::testing::Test {
 protected:
  // These answers are defaults: a test replaces one by answering the same method again before the
  // call that needs it. The failed ASSERT on the server's start ends SetUp and keeps the test body
  // from running with a null server_.
  void SetUp() override {
    host_.AnswerValue("prepareVpn", true);
    host_.AnswerValue("startVpn", nullptr);
    host_.AnswerValue("stopVpn", nullptr);
    host_.AnswerValue("getSubscriptionHeaders", Json::parse(R"({"x-hwid": "device-1"})"));
    auto https = vantora::testing::HttpsTestServer::Start({SubscriptionHost()});
    ASSERT_TRUE(https) << https.error().Text();
    server_ = std::make_unique<vantora::testing::HttpsTestServer>(std::move(*https));
    // The two nodes differ in protocol and are told apart by their fragments, "vl" and "hy", which
    // come back as node ids. The headers supply one bypassed app, so a test can see it merged with
    // the user's own list.
    server_->server->Handle("GET", "/s/abcdefgh", vantora::testing::Reply::Text(
        200, "vless://11111111-2222-4333-8444-555555555555@vl.example.com?type=tcp#vl\n"
             "hysteria2://pw@hy.example.com#hy")
        .WithHeader("per-app-proxy-mode", "bypass")
        .WithHeader("per-app-proxy-list", "com.bank.app"));
    server_->server->Handle("GET", "/s/broken", vantora::testing::Reply::Text(500, ""));
  }
  // Builds the controller on the first call and returns the same one afterwards. The delay lets a
  // test prepare host answers first, since the constructor already reads from the host.
  MobileVpnController& Controller() {
    if (!controller_) {
      MobileVpnControllerOptions options;
      options.reportError = [this](const ConnectionErrorReport& r) { reports_.push_back(r); };
      options.serviceDomain = std::string(profile::subscription::PrimaryServiceDomain());
      // Settings are handed over as a function that copies settings_ at each call, so a test may
      // change settings_ after the controller exists and the next connect sees it.
      options.settings = [this] { return settings_; };
      options.subscription.trustedCaPem = server_->ca.CertificatePem();
      options.subscription.connectTo = {SubscriptionHost() + ":443:127.0.0.1:" +
                                        std::to_string(server_->server->port())};
      controller_ = std::make_unique<MobileVpnController>(bridge_, options);
    }
    return *controller_;
  }
  std::string Link(std::string_view path = "/s/abcdefgh") {
    return "https://" + SubscriptionHost() + std::string(path);
  }

  // The order of these members matters. The bridge is built from host_, so host_ comes first;
  // controller_ comes after the bridge, server, reports and settings it uses, so it is destroyed
  // before them.
  AndroidHostDouble host_;
  MethodChannelMobilePlatformBridge bridge_{host_, host_};
  std::unique_ptr<vantora::testing::HttpsTestServer> server_;
  std::vector<ConnectionErrorReport> reports_;
  MobileConnectSettings settings_;
  std::unique_ptr<MobileVpnController> controller_;
  const Context ctx_ = Context::Background();
};

TEST_F(MobileControllerTest, SavedSubscriptionConnectsThroughTheHost) {
  MobileVpnController& c = Controller();
  // The blanks around the link must be gone from the stored URL, which the next check compares
  // with the bare link.
  ASSERT_TRUE(c.saveSubscription(ctx_, "  " + Link() + " "));
  EXPECT_EQ(c.state().subscriptionUrl, Link());
  EXPECT_EQ(c.state().selectedNodeId, "hy");
  // Changed after the save on purpose: the save picked "hy", and the transport read at connect
  // time moves the choice to "vl", without a new save.
  settings_.transportProtocol = "xhttp";
  settings_.perAppBypass = {" com.user.app "};
  c.connect(ctx_);
  EXPECT_EQ(c.state().status, MobileConnectionStatus::connecting) << c.state().displayText();
  ASSERT_EQ(host_.CallsOf("startVpn"), 1u);
  // Takes the last recorded call, so this also relies on startVpn being the final thing connect
  // asks of the host.
  const Json& args = host_.Calls().back().arguments;
  EXPECT_EQ(args["subscriptionUrl"], Link());
  EXPECT_EQ(args["selectedNodeId"], "vl") << "xhttp transport: the vless node";
  // The gateway's app comes first and the user's follows, with the blanks of " com.user.app "
  // trimmed.
  EXPECT_EQ(args["disallowedApplications"][0], "com.bank.app");
  EXPECT_EQ(args["disallowedApplications"][1], "com.user.app");
  // The core configuration travels as a JSON string inside the arguments, hence the second parse.
  // Its first inbound must demand a password of at least 32 characters.
  Json config = Json::parse(args["coreConfigJson"].get<std::string>());
  const Json& account = config["inbounds"][0]["settings"];
  EXPECT_EQ(account["auth"], "password");
  EXPECT_GE(account["accounts"][0]["pass"].get<std::string>().size(), 32u);

  c.disconnect(ctx_);
  EXPECT_EQ(c.state().status, MobileConnectionStatus::disconnected);
  EXPECT_EQ(host_.CallsOf("stopVpn"), 1u);
}

// A report marks the change into the error state, not each error event. Two errors in a row give
// one report, and a "disconnected" between errors makes the next one count again.
TEST_F(MobileControllerTest, FirstErrorIsReportedOnce) {
  MobileVpnController& c = Controller();
  host_.Emit("error: before any link");
  EXPECT_TRUE(reports_.empty()) << "no subscription link: nothing to report";
  // Leaves the error state the first event caused; otherwise "tun down" would be a repeat of an
  // error and not a new one.
  host_.Emit("disconnected");
  ASSERT_TRUE(c.saveSubscription(ctx_, Link()));
  host_.Emit("error: tun down");
  host_.Emit("error: still down");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].code, "ANDROID_CONNECTION_ERROR");
  EXPECT_EQ(reports_[0].message, "error: tun down");
  EXPECT_EQ(reports_[0].platform, "android");
  // The link's token is "abcdefgh": its first four characters stay and the rest becomes "***".
  EXPECT_EQ(reports_[0].subscriptionId, "abcd***") << "the token is never reported whole";
  host_.Emit("disconnected");
  host_.Emit(std::string(kAddSubscriptionText));
  ASSERT_EQ(c.state().status, MobileConnectionStatus::disconnected) << "not an error word";
  // The JSON form of an error counts like the text form. The total of 2 also shows that the text
  // emitted just before added no report.
  host_.Emit(Json::parse(R"({"state": "error", "message": "x"})"));
  EXPECT_EQ(reports_.size(), 2u);
}

TEST_F(MobileControllerTest, FailedImportOfAPendingLink) {
  MobileVpnController& c = Controller();
  // The link has the right scheme and host, so it passes the format check and waits as pending.
  // The failure comes later, from the server's 500 when the link is confirmed.
  host_.DeliverDeepLink(Link("/s/broken"));
  ASSERT_TRUE(c.state().hasPendingSubscription());
  c.confirmPendingSubscription(ctx_);
  EXPECT_EQ(c.state().subscriptionImportError, kImportFailedText);
  // A failed import uses up the pending link: the user sees the error and is not asked about the
  // same link again.
  EXPECT_FALSE(c.state().hasPendingSubscription());
  EXPECT_FALSE(c.state().hasSubscription());
}

// Events come as bare words or as JSON objects, and both feed the same state. The steps build on
// each other, so their order matters: each event is judged against what the previous one left.
TEST_F(MobileControllerTest, HostEventsDriveTheState) {
  MobileVpnController& c = Controller();
  host_.Emit(Json::parse(R"({"state": "connected", "strictMode": true})"));
  EXPECT_EQ(c.state().status, MobileConnectionStatus::connected);
  EXPECT_TRUE(c.state().strictMode);
  EXPECT_FALSE(c.state().isLockdownEnabled);
  EXPECT_TRUE(c.state().connectedSince) << "connected without a time takes now";
  const auto since = c.state().connectedSince;
  host_.Emit("connected");
  EXPECT_EQ(c.state().connectedSince, since) << "an earlier time is kept";
  // The state word is matched without regard to case. The message "tun failed" is stored as
  // "error: tun failed", and the display text puts its own prefix before that.
  host_.Emit(Json::parse(R"({"state": "ERROR", "message": "tun failed"})"));
  EXPECT_EQ(c.state().status, MobileConnectionStatus::error);
  EXPECT_EQ(c.state().errorMessage, "error: tun failed");
  EXPECT_EQ(c.state().displayText(), "Ошибка: error: tun failed");
  host_.Emit(Json::parse(R"({"state": "error", "message": "again", "strictMode": false})"));
  EXPECT_EQ(c.state().errorMessage, "error: again") << "the JSON form keeps its message";
  host_.Emit("degraded");
  EXPECT_TRUE(c.state().fallbackDirect);
  EXPECT_FALSE(c.state().connectedSince);
  // An unknown word changes nothing, so the status stays at degraded from the event before.
  host_.Emit("something new");
  EXPECT_EQ(c.state().status, MobileConnectionStatus::degraded);
}

TEST_F(MobileControllerTest, RefusedPermissionStartsNothing) {
  // Replaces the fixture's answer of true. No profile is saved here either, yet the result is
  // needsPermission, so connect asks for permission before it looks for a profile.
  host_.AnswerValue("prepareVpn", false);
  MobileVpnController& c = Controller();
  c.connect(ctx_);
  EXPECT_EQ(c.state().status, MobileConnectionStatus::needsPermission);
  EXPECT_TRUE(c.state().wasPermissionDenied);
  EXPECT_EQ(c.state().errorMessage, kPermissionText);
  EXPECT_EQ(host_.CallsOf("startVpn"), 0u);
}

TEST_F(MobileControllerTest, DeepLinks) {
  MobileVpnController& c = Controller();
  // This link uses the app's scheme but carries no subscription, so it sets neither a pending link
  // nor an import error.
  host_.DeliverDeepLink("vantora://test-crash?x=1");
  EXPECT_FALSE(c.state().hasPendingSubscription());
  EXPECT_FALSE(c.state().subscriptionImportError);
  const std::string domain(profile::subscription::PrimaryServiceDomain());
  // Right host, wrong scheme: plain http is refused, with a message that names the required
  // domain.
  host_.DeliverDeepLink("http://sub." + domain + "/s/t");
  EXPECT_EQ(c.state().subscriptionImportError,
            "Неверный формат ссылки. Требуется HTTPS-ссылка на домен " + domain);
  // The app's scheme placed before a full https link is stripped, and what remains becomes the
  // pending link. Accepting it also clears the error left by the refused link.
  host_.DeliverDeepLink("vantora://https://sub." + domain + "/s/t");
  EXPECT_EQ(c.state().pendingSubscriptionUrl, "https://sub." + domain + "/s/t");
  EXPECT_FALSE(c.state().subscriptionImportError);
  c.cancelPendingSubscription();
  EXPECT_FALSE(c.state().hasPendingSubscription());
}

// Permission is granted by the fixture, so connect gets as far as the profile check and fails
// there. The failure lands in the state, and the host is not told to start.
TEST_F(MobileControllerTest, ConnectWithoutProfileIsAStateError) {
  MobileVpnController& c = Controller();
  c.connect(ctx_);
  EXPECT_EQ(c.state().status, MobileConnectionStatus::error);
  EXPECT_EQ(c.state().errorMessage, "Bad state: Сначала загрузите профиль подписки");
  EXPECT_EQ(host_.CallsOf("startVpn"), 0u);
}

// Four things a subscription server or a pasted link can send: each is refused with words the
// phone shows, and the profile the user holds keeps its nodes and configuration.
TEST_F(MobileControllerTest, HostileInputsLeaveTheProfileAsItWas) {
  MobileVpnController& c = Controller();
  ASSERT_TRUE(c.saveSubscription(ctx_, Link()));
  ASSERT_TRUE(c.profile());
  // A snapshot as JSON, taken before the refused inputs, so the comparison at the end covers the
  // whole profile and not just a few fields.
  const Json before = c.profile()->toJson();
  auto serve = [this](const std::string& path, vantora::testing::Reply reply) {
    server_->server->Handle("GET", path, std::move(reply));
  };
  using vantora::testing::Reply;

  // 30000 opening and 30000 closing brackets form balanced JSON, so depth is the one ground for
  // refusal. ReadDocument turns the scanner's nesting error into this text.
  serve("/s/deep", Reply::Text(200, std::string(30000, '[') + std::string(30000, ']')));
  auto deep = c.saveSubscription(ctx_, Link("/s/deep"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), kDocumentTooDeepText);

  // %FF%FE decodes to two bytes that cannot occur in UTF-8. With its only node unusable, the
  // answer counts as having no nodes.
  serve("/s/name", Reply::Text(200, "hysteria2://pw@hy.example.com#%FF%FE"));
  auto name = c.saveSubscription(ctx_, Link("/s/name"));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Text(), kNoNodesOrExpiredText);

  // The innermost link is a good one, so the refusal is due to the 4096 wrappers, about 78,000
  // characters in all.
  std::string wrapped;
  for (int i = 0; i < 4096; ++i) wrapped += "vantora://open?url=";
  wrapped += Link();
  c.importLink(wrapped);
  EXPECT_FALSE(c.state().hasPendingSubscription());
  EXPECT_TRUE(c.state().subscriptionImportError.value_or("").starts_with("Неверный формат ссылки"));

  // Status 200 with an empty body: the header alone says that the subscription has expired.
  serve("/s/expired", Reply::Text(200, "").WithHeader("X-Vantora-Status", "expired"));
  auto expired = c.saveSubscription(ctx_, Link("/s/expired"));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), kExpiredText);
  EXPECT_FALSE(c.state().errorMessage) << "another link's refusal goes to the caller alone";
  EXPECT_EQ(server_->server->RequestsTo("/s/expired").size(), 1u) << "another link is not confirmed";

  // Checked in both places that hold the profile, the controller and its subscription store, so
  // that the two cannot drift apart unnoticed.
  EXPECT_EQ(c.profile()->toJson(), before);
  EXPECT_EQ(c.subscriptions().currentProfile()->toJson(), before);
}

// Another link that answers "expired" or "revoked" leaves the profile, and with it the running
// tunnel and the state: the next connect still pairs the profile's own link with its node.
TEST_F(MobileControllerTest, AnotherLinksExpiryLeavesTheTunnelAndTheState) {
  MobileVpnController& c = Controller();
  ASSERT_TRUE(c.saveSubscription(ctx_, Link()));
  // The second round starts from what the first left, with no disconnect between them, so the
  // first refusal must leave a controller that still connects.
  for (const char* status : {"expired", "revoked"}) {
    c.connect(ctx_);
    host_.Emit("connected");
    ASSERT_EQ(c.state().status, MobileConnectionStatus::connected);
    const MobileVpnState before = c.state();
    // Compares the count before and after the save rather than with zero, so only a stop caused by
    // the refused link fails the test.
    const size_t stops = host_.CallsOf("stopVpn");
    const std::string path = std::string("/s/") + status;
    server_->server->Handle("GET", path, vantora::testing::Reply::Text(200, "")
                                             .WithHeader("X-Vantora-Status", status));
    auto saved = c.saveSubscription(ctx_, Link(path));
    ASSERT_FALSE(saved) << status;
    EXPECT_TRUE(saved.error().Is(kSubscriptionExpired) || saved.error().Is(kSubscriptionRevoked));
    EXPECT_EQ(host_.CallsOf("stopVpn"), stops) << status << ": the tunnel keeps running";
    EXPECT_EQ(c.state().status, MobileConnectionStatus::connected) << status;
    EXPECT_EQ(c.state().subscriptionUrl, Link()) << status;
    EXPECT_EQ(c.state().subscriptionExpiresAt, before.subscriptionExpiresAt) << status;
    EXPECT_EQ(c.state().errorMessage, before.errorMessage) << status;
    EXPECT_FALSE(c.state().isExpired(std::chrono::system_clock::now())) << status;

    // A wrong mix would show here: the refused link sent with the old node, or the reverse. Both
    // arguments must come from the profile that was kept.
    c.connect(ctx_);
    const Json& args = host_.Calls().back().arguments;
    ASSERT_EQ(host_.Calls().back().method, "startVpn");
    EXPECT_EQ(args["subscriptionUrl"], Link()) << status << ": the profile's own link";
    EXPECT_EQ(args["selectedNodeId"], c.state().selectedNodeId);
  }
}

// The crash report service learns the settings before anything the start-up asks of the host,
// so a report the start-up causes already follows the user's choice.
TEST_F(MobileControllerTest, StartUpGivesTheCrashReportsTheSettingsFirst) {
  // Both callbacks append to one list, which gives their relative order. The null answer means
  // that the app was not opened through a link.
  std::vector<std::string> order;
  host_.Answer("getInitialLink", [&](const Json&) -> Result<Json> {
    order.push_back("getInitialLink");
    return Json(nullptr);
  });
  MobileVpnControllerOptions options;
  options.useCrashReportSettings = [&] { order.push_back("crash reports"); };
  // Built directly, since the fixture's options lack the crash report hook. The constructor runs
  // the whole start-up, so the list is complete as soon as it returns.
  MobileVpnController c(bridge_, options);
  EXPECT_EQ(order, (std::vector<std::string>{"crash reports", "getInitialLink"}));
}

TEST_F(MobileControllerTest, SettingsActionsGoToTheHost) {
  // Prepared before Controller() because the start-up already reads getStrictMode.
  host_.AnswerValue("setAutoConnect", true);
  host_.AnswerValue("getServiceLogs", "tunnel up\n");
  host_.AnswerValue("getStrictMode", true);
  host_.AnswerValue("setStrictMode", true);
  MobileVpnController& c = Controller();
  EXPECT_TRUE(c.state().strictMode) << "the start-up reads the host's strict mode";

  EXPECT_TRUE(c.setAutoConnect(ctx_, true));
  EXPECT_EQ(host_.Calls().back().arguments, Json::parse(R"({"autoConnect": true})"));
  EXPECT_EQ(c.getServiceLogs(ctx_), "tunnel up\n");
  EXPECT_EQ(c.checkHistoricalExitCrashes(), 0);
  // The host answers true to setStrictMode, yet the state becomes false: the state follows the
  // requested value, not the answer.
  c.setStrictMode(ctx_, false);
  EXPECT_FALSE(c.state().strictMode);
  EXPECT_EQ(host_.Calls().back().arguments, Json::parse(R"({"strictMode": false})"));

  // Host errors do not reach the caller as errors: the switch reports false and the logs come back
  // as empty text.
  host_.AnswerError("setAutoConnect", "no service");
  host_.AnswerError("getServiceLogs", "");
  EXPECT_FALSE(c.setAutoConnect(ctx_, false));
  EXPECT_EQ(c.getServiceLogs(ctx_), "");
}

// Fields left out of the change follow two rules: errorMessage and pendingSubscriptionUrl carry
// over, while pingMs and subscriptionImportError are dropped.
TEST(MobileVpnStateTest, CopyWithRules) {
  MobileVpnState s;
  s.errorMessage = "e";
  s.pingMs = 5;
  s.subscriptionImportError = "bad";
  s.pendingSubscriptionUrl = "p";
  MobileVpnState n = CopyWith(s, {.status = MobileConnectionStatus::connected});
  EXPECT_EQ(n.errorMessage, "e");
  EXPECT_FALSE(n.pingMs);
  EXPECT_FALSE(n.subscriptionImportError);
  EXPECT_EQ(n.pendingSubscriptionUrl, "p");
  // An empty optional given explicitly clears the message, unlike leaving the field out, which
  // keeps it. The pending link is cleared through a flag of its own.
  n = CopyWith(n, {.errorMessage = std::optional<std::string>(), .clearPendingSubscription = true});
  EXPECT_FALSE(n.errorMessage);
  EXPECT_FALSE(n.pendingSubscriptionUrl);
  EXPECT_EQ(n.displayText(), "Связь проверяется…");
  EXPECT_EQ(DebugText(MobileConnectionStatus::needsPermission), "MobileConnectionStatus.needsPermission");
}

}  // namespace
}  // namespace vantora::mobile
