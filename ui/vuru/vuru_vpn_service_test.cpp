/*
 * Drives the VPN service against a scripted host and checks what it shows, reports and asks for.
 * CoreFixture holds the canned host replies, and ServiceHarness builds the service on top of it
 * with a clock that the tests advance by hand. Connects and disconnects go through h.ops(), while
 * background polls are set off by advancing h.clock. Replies arrive asynchronously, so after
 * moving the clock a test waits until the request count or the status has changed before it
 * asserts. The scripted JSON passes through the status fold, so the expected states follow the
 * fold's branch order.
 */
#include "ui/vuru/vuru_vpn_service.h"

#include <gtest/gtest.h>

#include "ui/vuru/vuru_service_test_support.h"

namespace vantora::ui::vuru {
namespace {

using nlohmann::json;
using testing::CalledMethods;
using testing::CoreFixture;
using testing::HostScript;
using testing::InputsOf;
using testing::Q;
using testing::Reply;
using testing::ServiceHarness;
using Status = VuruConnectionStatus;
using namespace std::chrono_literals;

// Shared by connect and status replies. Its ping of 0 is below the fold's minimum of 1, so it
// gives a status with no ping rather than a ping of 0 ms.
constexpr char kConnectedS1[] =
    R"({"ok":true,"diagnostic":{"state":"connected","healthy":true,"sessionId":"s1","pingMs":0}})";

TEST(VuruVpnServiceTest, AConnectAndADisconnectPublishTheirStatusesAndPollWhileConnected) {
  CoreFixture core;
  core.Script(
      HostScript({{"connect_vuru_vpn", Reply(kConnectedS1)},
                  {"vuru_vpn_status", Reply(kConnectedS1)},
                  {"stop_vuru_vpn", Reply(R"({"ok":true,"diagnostic":{"state":"idle"}})")}}));
  ServiceHarness h(core);
  h.Subscribe();
  EXPECT_EQ(h.service->subscriptionUrl(), Q(testing::kTestLink));

  h.AwaitDone([&](std::function<void()> done) {
    h.ops().connect({.ignoreConflict = true}, std::move(done));
  });
  ASSERT_EQ(h.status().status, Status::kConnected);
  EXPECT_TRUE(h.status().healthy);
  EXPECT_EQ(h.status().sessionId, Q("s1"));
  // Holds for a missing ping as well as for a zero one; the fold leaves it missing here.
  EXPECT_EQ(h.status().pingMs.value_or(0), 0);
  // The reply carries no connectedSince, so the fold fills in the current time for a first
  // connected status.
  ASSERT_TRUE(h.status().connectedSince.has_value());
  EXPECT_TRUE(h.status().connectedSince->isValid());
  ASSERT_FALSE(h.published.empty());
  EXPECT_EQ(h.published.back().status, Status::kConnected);

  // Connected: the next poll is due in one second on the service's clock.
  h.clock.Advance(1s);
  // The connect itself sends no status request, so the single one counted here is the poll that
  // fell due.
  ASSERT_TRUE(
      ui::testing::WaitUntil([&] { return InputsOf(core, "vuru_vpn_status").size() == 1; }));
  // A request that was sent may still be waiting for its reply. An armed next poll shows that the
  // round is over, so the disconnect does not race with it.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return h.service->poller().pollArmed(); }));

  h.AwaitDone([&](std::function<void()> done) { h.ops().disconnect(std::move(done)); });
  EXPECT_EQ(h.status().status, Status::kDisconnected);
  // The scripted stop reply has no cleanupVerified member, so a successful disconnect is expected
  // to count as verified cleanup by itself.
  EXPECT_TRUE(h.status().cleanupVerified);
  EXPECT_EQ(h.published.back().status, Status::kDisconnected);
  // The id sent to the host is the one learned from the connect reply, where it stands inside the
  // diagnostic and not at the top level.
  EXPECT_EQ(InputsOf(core, "stop_vuru_vpn"), std::vector<std::string>{R"({"sessionId":"s1"})"});
}

TEST(VuruVpnServiceTest, AFailedConnectLooksForACompetingVpnAndShowsIt) {
  CoreFixture core;
  core.Script(HostScript(
      {{"connect_vuru_vpn", Reply(R"({"ok":false,"errorCode":"vuru_connect_failed"})", 1)}}));
  // This entry is what the check for a competing VPN recognises. Passing ignoreConflict to the
  // connect below does not switch off the check that follows a failed attempt.
  ServiceHarness h(core, {{Q("wg0"), Q("WireGuard Tunnel"), true}});
  h.Subscribe();
  h.AwaitDone([&](std::function<void()> done) {
    h.ops().connect({.ignoreConflict = true}, std::move(done));
  });
  ASSERT_EQ(h.status().status, Status::kError);
  ASSERT_TRUE(h.status().wfpConflict);
  // The conflict's message replaces the host's text, but the host's error code stays, so both the
  // explanation and the original cause can be read from one status.
  EXPECT_EQ(h.status().errorMessage, h.status().wfpConflict->message());
  EXPECT_EQ(h.status().errorCode, Q("vuru_connect_failed"));
  // The conflict is the program the check found; the host's bare refusal was reported first,
  // the conflict that explains it after.
  EXPECT_EQ(h.status().wfpConflict->map().value("conflictingApp", ""), "WireGuard");
  EXPECT_EQ(h.status().errorMessage,
            Q("Другая программа мешает подключению. Vantora может закрыть её и подключиться"));
  ASSERT_FALSE(h.reports.empty());
  // Status and code are the same before and after the conflict is found. The second report is
  // still filed because CrashReportCode also compares the conflict, which went from none to
  // present.
  EXPECT_EQ(h.reports.back().code.toStdString(), kReportWfpConflict);
  EXPECT_EQ(h.reports.back().stackTrace, h.status().wfpConflict->reportDetails());
}

// The counterpart of the test above: the listed adapter is no competitor, so the status keeps the
// host's own reason and no conflict is attached.
TEST(VuruVpnServiceTest, AFailedConnectWithoutACompetitorKeepsTheHostsReason) {
  CoreFixture core;
  core.Script(HostScript(
      {{"connect_vuru_vpn", Reply(R"({"ok":false,"errorCode":"vuru_engine_exited"})", 1)}}));
  ServiceHarness h(core, {{Q("Ethernet"), Q("Intel(R) Ethernet"), true}});
  h.Subscribe();
  h.AwaitDone([&](std::function<void()> done) {
    h.ops().connect({.ignoreConflict = true}, std::move(done));
  });
  EXPECT_EQ(h.status().status, Status::kError);
  EXPECT_FALSE(h.status().wfpConflict);
  EXPECT_EQ(h.status().errorMessage, Q("Подключение неожиданно прервалось. Попробуйте ещё раз"));
  // Exactly one report: without a conflict there is no second status to file after the refusal.
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].code.toStdString(), kReportConnectionError);
  // The report's diagnostics carry the reported status, not the one it replaced.
  const nlohmann::ordered_json& state = h.reports[0].windowsDiagnostics["state"];
  EXPECT_EQ(state["state"], "error");
  // The identity is requested before the connect, as the call order in the restart test shows, so
  // it is known even though the connect failed.
  EXPECT_EQ(state["hostIdentityPresent"], true);
  EXPECT_EQ(h.service->connectionDiagnostics()["state"]["state"], "error");
}

// The fold has no branch for the state recovery_required. The protectionActive flag alone makes
// the status kProtected; without it the same reply would end as kError.
TEST(VuruVpnServiceTest, AConnectRefusedUnderProtectionStaysProtectedAndKeepsPolling) {
  CoreFixture core;
  core.Script(HostScript(
      {{"connect_vuru_vpn",
        Reply(R"({"ok":false,"errorCode":"vuru_engine_exited","diagnostic":)"
              R"({"state":"recovery_required","protectionActive":true,"cleanupVerified":false}})",
              1)}}));
  ServiceHarness h(core);
  h.Subscribe();
  h.AwaitDone([&](std::function<void()> done) {
    h.ops().connect({.ignoreConflict = true}, std::move(done));
  });
  EXPECT_EQ(h.status().status, Status::kProtected);
  EXPECT_TRUE(h.status().isProtected());
  // The code stands beside the diagnostic, not in it, so this also covers the fold's step from the
  // diagnostic to the outer reply.
  EXPECT_EQ(h.status().errorCode, Q("vuru_engine_exited"));
  EXPECT_EQ(h.status().errorMessage, Q("Подключение неожиданно прервалось. Попробуйте ещё раз"));
  // Protection has to be watched until the host lifts it, so a refused connect must not end the
  // polling, and the short interval applies.
  EXPECT_TRUE(h.service->poller().pollArmed());
  EXPECT_EQ(h.service->poller().currentPollInterval(), 1s);
}

// Each array lists the replies to successive calls of one method: the first host_identity call
// gets epoch e1 and the second e2, and likewise for the sessions s1 and s2.
TEST(VuruVpnServiceTest, AfterAHostRestartTheClientConnectsAgainByItself) {
  CoreFixture core;
  core.Script(HostScript({
      {"host_identity", json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}},
                                     {{"stdout", R"({"ok":true,"hostEpoch":"e2"})"}}})},
      {"connect_vuru_vpn",
       json::array(
           {{{"stdout", R"({"ok":true,"sessionId":"s1","diagnostic":{"healthy":true}})"}},
            {{"stdout", R"({"ok":true,"sessionId":"s2","diagnostic":{"healthy":true}})"}}})},
      // The restarted host refuses the old epoch, then reports that it runs no session.
      {"vuru_vpn_status",
       json::array({{{"stdout", R"({"ok":false,"errorCode":"HOST_EPOCH_MISMATCH"})"}, {"exit", 1}},
                    {{"stdout", R"({"ok":true,"diagnostic":{"state":"idle"}})"}}})},
  }));
  ServiceHarness h(core);
  h.Subscribe();
  h.AwaitDone([&](std::function<void()> done) {
    h.ops().connect({.ignoreConflict = true}, std::move(done));
  });
  ASSERT_EQ(h.status().sessionId, Q("s1"));
  // Drops what the first connect published, so that front() below is the first status shown after
  // the restart.
  h.published.clear();

  h.clock.Advance(1s);
  // Waits for the new session id and not for kConnected, which the first session could already
  // satisfy.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return h.status().sessionId == Q("s2"); }));
  // The refused poll makes the client fetch the identity again and repeat the status request. The
  // second connect comes only after that reply says the host is idle.
  EXPECT_EQ(CalledMethods(core),
            (std::vector<std::string>{"host_identity", "connect_vuru_vpn", "vuru_vpn_status",
                                      "host_identity", "vuru_vpn_status", "connect_vuru_vpn"}));
  ASSERT_FALSE(h.published.empty());
  EXPECT_EQ(h.published.front().status, Status::kConnecting);
  EXPECT_EQ(h.published.front().errorMessage, Q(kMsgRestartingConnect));
  EXPECT_EQ(h.published.back().status, Status::kConnected);
  // The new connect is the remembered one: no competing-VPN check stood in its way, and the
  // idle reply never showed the session as ended.
  for (const VuruVpnStatus& status : h.published) EXPECT_NE(status.status, Status::kDisconnected);
}

// Same restart, but the second status reply still names session s1, so a new connect would be
// wrong. The mismatch code is in lower case here and in upper case above; both must be recognised.
TEST(VuruVpnServiceTest, ARestartedHostStillRunningTheSessionIsJustShown) {
  CoreFixture core;
  core.Script(HostScript({
      {"host_identity", json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}},
                                     {{"stdout", R"({"ok":true,"hostEpoch":"e2"})"}}})},
      {"connect_vuru_vpn", Reply(R"({"ok":true,"sessionId":"s1","diagnostic":{"healthy":true}})")},
      {"vuru_vpn_status",
       json::array({{{"stdout", R"({"ok":false,"errorCode":"host_epoch_mismatch"})"}, {"exit", 1}},
                    {{"stdout", kConnectedS1}}})},
  }));
  ServiceHarness h(core);
  h.Subscribe();
  h.AwaitDone([&](std::function<void()> done) {
    h.ops().connect({.ignoreConflict = true}, std::move(done));
  });
  h.clock.Advance(1s);
  // The first request is the refused one and the second is its repeat under the new epoch.
  ASSERT_TRUE(
      ui::testing::WaitUntil([&] { return InputsOf(core, "vuru_vpn_status").size() == 2; }));
  // The second request may still be unanswered at this point, so the test waits for the next poll
  // to be armed before it looks at the status.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return h.service->poller().pollArmed(); }));
  EXPECT_EQ(InputsOf(core, "connect_vuru_vpn").size(), 1u);
  EXPECT_EQ(h.status().status, Status::kConnected);
  EXPECT_EQ(h.status().sessionId, Q("s1"));
}

TEST(VuruVpnServiceTest, TheStatusIsAskedOfTheHostOnlyBeforeAnyStatusWasAsked) {
  CoreFixture core;
  core.Script(
      HostScript({{"vuru_vpn_status",
                   Reply(R"({"ok":true,"diagnostic":{"state":"idle","strictMode":true}})")}}));
  ServiceHarness h(core);
  // Uses strictMode as a marker: it is false in a default status, so true can only have come from
  // the host's reply.
  const auto strict_mode = [&] {
    return h.Await<bool>([&](std::function<void(bool)> done) {
      h.service->getStatus([done](const VuruVpnStatus& status) { done(status.strictMode); });
    });
  };
  EXPECT_TRUE(strict_mode());
  EXPECT_TRUE(strict_mode());
  // The second call was answered from the status already held, without another request.
  EXPECT_EQ(InputsOf(core, "vuru_vpn_status").size(), 1u);
  // An idle host: nothing more to poll.
  EXPECT_FALSE(h.service->poller().pollArmed());
}

// Whoever asks while the client's first status request is on its way gets the host's answer
// too, never the default status the client starts with: the tray asks first at the start, and
// the home decides on auto-connect by what it gets.
TEST(VuruVpnServiceTest, QueriesWhileTheFirstStatusRequestRunsGetTheHostsAnswer) {
  struct Case {
    const char* name;
    const char* reply;
    Status expected;
  };
  const Case cases[] = {
      {"connected", kConnectedS1, Status::kConnected},
      {"protected",
       R"({"ok":true,"diagnostic":{"state":"protected","protectionActive":true,"sessionId":"s1"}})",
       Status::kProtected},
  };
  // Each case gets its own core and harness, because the service asks the host only for its first
  // status and the request count must start from zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture core;
    core.Script(HostScript({{"vuru_vpn_status", Reply(c.reply)}}));
    ServiceHarness h(core);
    std::vector<Status> answers;
    // All three calls are made before the test waits for anything, so the second and third find
    // the first request still running.
    for (int caller = 0; caller < 3; ++caller) {
      h.service->getStatus([&](const VuruVpnStatus& status) { answers.push_back(status.status); });
    }
    EXPECT_TRUE(answers.empty()) << "answered before the host did";
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return answers.size() == 3; }, 60000));
    EXPECT_EQ(answers, std::vector<Status>(3, c.expected));
    // The three callers share one request; none of them starts its own.
    EXPECT_EQ(InputsOf(core, "vuru_vpn_status").size(), 1u);
    // The host holds a session: the client follows it from then on.
    EXPECT_TRUE(h.service->poller().pollArmed());
  }
}

TEST(VuruVpnServiceTest, SavingALinkArmsOneStatusTick) {
  CoreFixture core;
  core.Script(
      HostScript({{"vuru_vpn_status", Reply(R"({"ok":true,"diagnostic":{"state":"idle"}})")}}));
  // No Subscribe() here: the service starts without a link, which lets the empty URL below show
  // that a refused link was not stored.
  ServiceHarness h(core);
  const std::expected<VuruSubscription, QString> refused =
      h.service->saveSubscriptionLink(Q("vantora://http://sub.vantora.app/sub/abc"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Q(kMsgInvalidSubscriptionLink));
  EXPECT_FALSE(h.service->poller().pollArmed());
  EXPECT_EQ(h.service->subscriptionUrl(), QString());

  // The surrounding quotes are dropped and the https link inside is accepted, while the same link
  // with http was refused above.
  EXPECT_TRUE(h.service->saveSubscriptionLink(Q("'vantora://https://sub.vantora.app/sub/abc'")));
  EXPECT_EQ(h.service->subscriptionUrl(), Q(testing::kTestLink));
  // A disconnected client polls every 3 s, so a shorter step would not make the tick due.
  h.clock.Advance(3s);
  ASSERT_TRUE(
      ui::testing::WaitUntil([&] { return InputsOf(core, "vuru_vpn_status").size() == 1; }));
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !h.published.empty(); }));
  EXPECT_EQ(h.status().status, Status::kDisconnected);
  // The idle reply ends polling, so saving a link leads to one status request and not to a running
  // poll.
  EXPECT_FALSE(h.service->poller().pollArmed());
}

}  // namespace
}  // namespace vantora::ui::vuru
