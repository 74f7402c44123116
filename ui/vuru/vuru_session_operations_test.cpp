/*
 * Drives connect and disconnect against a scripted fake core. Each test scripts the host's replies
 * by method, runs an operation through Session's waiting helpers, then compares the status held by
 * the poller with the requests the core recorded. The poller is the shared state: the operations
 * write the status and session id there, and the tests read them back. Replies arrive through the
 * event loop, so a test has to wait for a callback or a status before it checks a result.
 */
#include "ui/vuru/vuru_session_operations.h"

#include <gtest/gtest.h>

#include <QTimer>

#include "ui/testing/vuru_test_support.h"

namespace vantora::ui::vuru {
namespace {

using nlohmann::json;
using testing::CoreFixture;
using testing::Q;
using Status = VuruConnectionStatus;

constexpr qint64 kUiPid = 4242;
constexpr char kLink[] = "https://sub.vantora.app/sub/abc";

// The real transport against the fake core, the request layer, a poller on a manual clock, an
// in-memory subscription and a fixed adapter list for the competing-VPN check.
struct Session {
  // The members point at each other, so the initialisers follow the declaration order below.
  // PollerHooks runs while later members do not exist yet; that works because its lambdas only
  // store `this` and are called later.
  explicit Session(const CoreFixture& core, QList<conflicts::NetworkAdapterInfo> adapters = {})
      : transport(core.Options()),
        ipc(&transport, &sink),
        poller(PollerHooks(), &clock),
        subscriptions(std::nullopt),
        detector([adapters](conflicts::AdapterListCallback done) {
          // The list is handed over from the event loop, after the detector's call has returned.
          // Both captures are copies, so nothing refers to a finished stack frame by then.
          QTimer::singleShot(0, [adapters, done] { done(adapters); });
        }),
        ops(&ipc, &poller, &subscriptions, &detector, kUiPid) {}

  VuruStatusPoller::Hooks PollerHooks() {
    VuruStatusPoller::Hooks hooks;
    // The poller has no transport of its own. It asks through the same request layer as the
    // operations, so status requests and operations share one host epoch and appear in one call
    // list.
    hooks.request_status = [this](std::function<void()> on_restart, VuruReplyCallback done) {
      ipc.RequestWithEpochRetry(Q("vuru_vpn_status"), std::chrono::seconds(10), std::nullopt,
                                std::move(on_restart), std::move(done));
    };
    // These use the request layer's real wording, so a message checked in a test is the one a user
    // would read.
    hooks.messages = {
        .connect_error =
            [this](const QString& code, const std::optional<QString>& m) {
              return ipc.ConnectErrorMessage(code, m);
            },
        .translate = [](const QString& text) { return VuruVpnServiceIpc::TranslateError(text); },
    };
    return hooks;
  }

  void Connect(VuruSessionOperations::ConnectOptions options = {}) {
    bool finished = false;
    ops.connect(std::move(options), [&] { finished = true; });
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return finished; }, 60000));
  }
  // The connect with why it failed.
  std::optional<VuruVpnException> ConnectFailure(VuruSessionOperations::ConnectOptions options = {}) {
    // The outer optional says whether the callback ran, the inner one whether the attempt failed.
    // Without the outer level, a connect that never ended would look the same as one that
    // succeeded.
    std::optional<std::optional<VuruVpnException>> outcome;
    ops.connectWithOutcome(std::move(options),
                           [&](std::optional<VuruVpnException> failure) { outcome = failure; });
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. A timeout is recorded here as a test failure and the helper then returns none.
    EXPECT_TRUE(ui::testing::WaitUntil([&] { return outcome.has_value(); }, 60000));
    return outcome.value_or(std::nullopt);
  }
  void Disconnect() {
    bool finished = false;
    ops.disconnect([&] { finished = true; });
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return finished; }, 60000));
  }
  void Subscribe() { ASSERT_TRUE(subscriptions.saveSubscription(Q(kLink))); }

  // Declaration order is also the lifetime order: the operations come last and are destroyed
  // first, before the request layer, poller, store and detector they point to. Moving a member up
  // or down can break that.
  ConnectionDiagnosticsSink sink;
  NativeVuruVpnTransport transport;
  VuruVpnServiceIpc ipc;
  ManualClock clock;
  VuruStatusPoller poller;
  VuruSubscriptionStore subscriptions;
  conflicts::VuruConflictDetector detector;
  VuruSessionOperations ops;
};

// Lists the called methods in order, `host_identity` included, so an empty list proves that not
// even the epoch was asked for.
std::vector<std::string> Methods(const CoreFixture& core) {
  std::vector<std::string> out;
  for (const auto& call : core.Calls()) out.push_back(call["argv"][2]);
  return out;
}

// Parses each recorded input as JSON, so it suits only methods that send parameters. An empty
// input would make the parse throw.
std::vector<json> CallsOf(const CoreFixture& core, const std::string& method) {
  std::vector<json> out;
  for (const auto& call : core.Calls()) {
    if (call["argv"][2] == method) out.push_back(json::parse(call["stdin"].get<std::string>()));
  }
  return out;
}

// The request layer asks for the host epoch before its first operation, so each script needs this
// answer. The epoch stays "e1" throughout, which means no test here sees a host restart.
json Script(json methods) {
  methods["host_identity"] = json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}}});
  return methods;
}

TEST(SessionOperationsTest, ConnectWithoutSubscriptionAsksForOneAndSendsNothing) {
  CoreFixture core;
  core.Script(Script(json::object()));
  Session session(core);
  session.Connect();
  EXPECT_EQ(session.poller.status().status, Status::kError);
  EXPECT_EQ(session.poller.status().errorMessage, Q(kMsgSaveSubscriptionFirst));
  // The wish to be connected outlives the refusal, although the attempt ended in an error.
  EXPECT_TRUE(session.poller.wantConnection());
  EXPECT_TRUE(Methods(core).empty());
}

TEST(SessionOperationsTest, DefaultConnectSendsExactlyTheDefaultTunnelSettings) {
  CoreFixture core;
  core.Script(
      Script({{"connect_vuru_vpn",
               json::array({{{"stdout", R"({"ok":true,"diagnostic":{"healthy":true}})"}}})}}));
  Session session(core);
  session.Subscribe();
  session.Connect({.ignoreConflict = true});

  auto connects = CallsOf(core, "connect_vuru_vpn");
  ASSERT_EQ(connects.size(), 1u);
  // The whole object is compared, so a parameter that is added, dropped or renamed fails the test
  // as much as a changed default does.
  EXPECT_EQ(connects[0], json({{"subscriptionUrl", kLink},
                               {"uiPid", kUiPid},
                               {"transportProtocol", "auto"},
                               {"lanBypass", true},
                               {"gameBypass", true},
                               {"blockIpv6", true}}));
  // A reply without any session id still records the session.
  EXPECT_EQ(session.poller.status().status, Status::kConnected);
  EXPECT_EQ(session.poller.sessionId(), Q("vuru-session"));
  EXPECT_TRUE(session.poller.pollArmed());
}

TEST(SessionOperationsTest, AStaleSessionIdIsForgottenWhenAConnectStarts) {
  CoreFixture core;
  core.Script(Script(
      {{"connect_vuru_vpn",
        json::array(
            {{{"stdout", R"({"ok":false,"errorCode":"vuru_connect_failed"})"}, {"exit", 1}}})},
       {"stop_vuru_vpn",
        json::array({{{"stdout", R"({"ok":true,"diagnostic":{"state":"idle"}})"}}})}}));
  Session session(core);
  session.Subscribe();
  // Puts an id from an earlier session in place, so the checks below can tell a cleared id from
  // one that was never set.
  session.poller.setSessionId(Q("old-session"));
  session.Connect({.ignoreConflict = true});
  EXPECT_EQ(session.poller.status().status, Status::kError);
  EXPECT_FALSE(session.poller.sessionId().has_value());

  session.Disconnect();
  auto stops = CallsOf(core, "stop_vuru_vpn");
  ASSERT_EQ(stops.size(), 1u);
  // With the old id forgotten, the stop is still sent, but with an empty id. Sending "old-session"
  // here would name a session this client no longer holds.
  EXPECT_EQ(stops[0], json({{"sessionId", ""}}));
  EXPECT_EQ(session.poller.status().status, Status::kDisconnected);
  // The stop reply carries no cleanup field; its idle state is enough for the status to count as
  // verified.
  EXPECT_TRUE(session.poller.status().cleanupVerified);
}

TEST(SessionOperationsTest, StopRefusedForAnotherSessionShowsTheHostsTrueState) {
  CoreFixture core;
  core.Script(Script(
      {{"stop_vuru_vpn",
        json::array(
            {{{"stdout", R"({"ok":false,"error":"vuru_session_mismatch"})"}, {"exit", 1}}})},
       {"vuru_vpn_status",
        json::array(
            {{{"stdout",
               R"({"ok":true,"diagnostic":{"state":"connected","healthy":true,"sessionId":"s2"}})"}}})}}));
  Session session(core);
  session.poller.setSessionId(Q("s1"));
  session.Disconnect();
  // The true state comes from a separate status request after the refused stop, so the test waits
  // for the status itself and does not rely on the disconnect's callback.
  ASSERT_TRUE(ui::testing::WaitUntil(
      [&] { return session.poller.status().status == Status::kConnected; }, 60000));
  EXPECT_EQ(Methods(core),
            (std::vector<std::string>{"host_identity", "stop_vuru_vpn", "vuru_vpn_status"}));
  EXPECT_EQ(CallsOf(core, "stop_vuru_vpn")[0], json({{"sessionId", "s1"}}));
  // The client stopped "s1" but the host runs "s2". Taking over the host's id lets the next stop
  // name the right session.
  EXPECT_EQ(session.poller.sessionId(), Q("s2"));
}

TEST(SessionOperationsTest, ACompetingVpnBlocksTheConnectUnlessIgnored) {
  CoreFixture core;
  core.Script(Script(
      {{"connect_vuru_vpn", json::array({{{"stdout", R"({"ok":true,"sessionId":"s1"})"}}})}}));
  Session session(core, {{Q("wg0"), Q("wg0"), true}});
  session.Subscribe();
  session.Connect();
  EXPECT_TRUE(session.poller.status().conflictWarning.has_value());
  // The check comes before any request, so a blocked connect leaves the host untouched.
  EXPECT_TRUE(Methods(core).empty());

  session.Connect({.ignoreConflict = true});
  EXPECT_EQ(CallsOf(core, "connect_vuru_vpn").size(), 1u);
  EXPECT_EQ(session.poller.status().status, Status::kConnected);
  EXPECT_FALSE(session.poller.status().conflictWarning.has_value());
}

TEST(SessionOperationsTest, ADisconnectDuringAConnectDropsTheConnectsAnswer) {
  CoreFixture core;
  // `wait_for` holds back the connect's reply until the stop has been called, which fixes the
  // order: connect sent, stop sent, then the connect's late success.
  core.Script(
      Script({{"connect_vuru_vpn", json::array({{{"stdout", R"({"ok":true,"sessionId":"s1"})"},
                                                 {"wait_for", "stop_vuru_vpn"}}})},
              {"stop_vuru_vpn",
               json::array({{{"stdout", R"({"ok":true,"diagnostic":{"state":"idle"}})"}}})}}));
  Session session(core);
  session.Subscribe();
  bool connected = false;
  // Calls the operation directly, because the Connect helper would wait for an end that only the
  // later stop can bring about.
  session.ops.connect({.ignoreConflict = true}, [&] { connected = true; });
  ASSERT_TRUE(
      ui::testing::WaitUntil([&] { return !CallsOf(core, "connect_vuru_vpn").empty(); }, 60000));
  session.Disconnect();
  // An overtaken connect must still run its callback, or its caller would wait forever. Only its
  // result is dropped: the late "s1" must neither show as connected nor be stored.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return connected; }, 60000));
  EXPECT_EQ(session.poller.status().status, Status::kDisconnected);
  EXPECT_FALSE(session.poller.sessionId().has_value());
}

// The connect's failure reaches its caller as the status tells it: no stored link, the host's
// refusal (its code, and the message the status shows); a connect that succeeded carries none.
TEST(SessionOperationsTest, AConnectsFailureIsGivenToItsCallerAsTheStatusTellsIt) {
  CoreFixture core;
  // Connect replies are used up in order: the first attempt that reaches the host gets the
  // refusal, the next one the success.
  core.Script(Script(
      {{"connect_vuru_vpn",
        json::array({{{"stdout", R"({"ok":false,"errorCode":"vuru_engine_start_failed"})"},
                      {"exit", 1}},
                     {{"stdout", R"({"ok":true,"sessionId":"s2","diagnostic":{"healthy":true}})"}}})},
       {"vuru_vpn_status",
        json::array({{{"stdout", R"({"ok":true,"diagnostic":{"state":"idle"}})"}}})}}));
  Session session(core);
  // This attempt ends before any request, so it does not use up the scripted refusal meant for the
  // next one.
  std::optional<VuruVpnException> missing = session.ConnectFailure();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error, Q(kSubscriptionNotStored));
  EXPECT_EQ(missing->message, Q(kMsgSaveSubscriptionFirst));

  session.Subscribe();
  std::optional<VuruVpnException> refused = session.ConnectFailure({.ignoreConflict = true});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, Q("vuru_engine_start_failed"));
  EXPECT_EQ(session.poller.status().status, Status::kError);
  ASSERT_TRUE(session.poller.status().errorMessage);
  // Compared with the published status and not with a fixed text: the wording may change, but
  // caller and status must agree.
  EXPECT_EQ(refused->message, session.poller.status().errorMessage);

  EXPECT_FALSE(session.ConnectFailure({.ignoreConflict = true}));
  EXPECT_EQ(session.poller.status().status, Status::kConnected);
}

}  // namespace
}  // namespace vantora::ui::vuru
