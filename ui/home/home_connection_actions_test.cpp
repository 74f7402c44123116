/*
 * Drives the home screen's actions against a fake session client that writes down each call and
 * holds its completion until `FinishNext` runs it. That gap lets the tests look at the busy flags
 * while an action is in flight and then at what its end leaves behind. Most tests load the parts,
 * publish a host status, press, and compare the recorded calls. The order matters: the press reads
 * the status published last, and a connect failure has to be set before its completion is run.
 */
#include "ui/home/home_connection_actions.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ui/home/home_test_support.h"

namespace vantora::ui::home {
namespace {

using testing::HomeParts;
using testing::kLink;
using testing::ProtectedStatus;
using testing::Q;
using testing::StatusOf;
using State = vuru::VuruConnectionStatus;

// Walks one screen through the three cases of a press with no subscription held: an empty field, a
// link that is refused, and a good link.
TEST(HomeConnectionActionsTest, ConnectWithoutSubscriptionAsksForTheLinkFirst) {
  HomeParts home;
  home.Load();
  QSignalSpy focus(&home.actions, &HomeConnectionActions::linkFocusRequested);
  home.actions.toggle();
  EXPECT_EQ(home.Error(), Q("Сначала вставьте и сохраните ссылку подписки"));
  EXPECT_EQ(focus.count(), 1);
  EXPECT_EQ(home.client.CountOf("connect"), 0);

  // A link that cannot be saved starts no connect.
  home.link.setLinkText(Q("https://evil.example/sub/abc"));
  // The save fails, so the press returns before the connect, and the error on show is the one
  // about the link's format, not the request to paste one.
  home.actions.toggle();
  EXPECT_EQ(home.client.CountOf("connect"), 0);
  EXPECT_EQ(home.Error(), Q("Неверный формат ссылки. Требуется HTTPS-ссылка на домен Vantora"));

  // A good one is saved, then connected, and the control is busy until the connect ends.
  home.link.setLinkText(Q(kLink));
  home.actions.toggle();
  EXPECT_EQ(home.client.calls.back(), "connect");
  EXPECT_TRUE(home.actions.connectBusy());
  // The first connect is still pending here, so the press returns at the busy check and the count
  // stays at 1.
  home.actions.toggle();
  EXPECT_EQ(home.client.CountOf("connect"), 1) << "a press while busy is ignored";
  ASSERT_TRUE(home.client.FinishNext());
  EXPECT_FALSE(home.actions.connectBusy());
}

TEST(HomeConnectionActionsTest, ConnectToggleByState) {
  struct Case {
    State state;
    const char* call;
  };
  // Each case gets its own parts, because a connect left pending keeps the control busy and would
  // swallow the next case's press. Disconnected and error stand for the states that fall through
  // to an ordinary connect.
  for (Case c :
       {Case{State::kConnected, "disconnect"}, Case{State::kConnecting, "disconnect"},
        Case{State::kReconnecting, "disconnect"}, Case{State::kDegraded, "retryConnection"},
        Case{State::kDisconnected, "connect"}, Case{State::kError, "connect"}}) {
    SCOPED_TRACE(c.call);
    HomeParts home;
    home.Subscribe();
    home.Load();
    home.client.Publish(StatusOf(c.state));
    // Drops what the setup recorded, so that the front entry is the first call made by the press
    // itself.
    home.client.calls.clear();
    home.actions.toggle();
    ASSERT_FALSE(home.client.calls.empty());
    EXPECT_EQ(home.client.calls.front(), c.call);
  }
}

TEST(HomeConnectionActionsTest, AnExpiredSubscriptionConnectsNot) {
  HomeParts home;
  home.client.stored = vuru::VuruSubscription{.url = Q(kLink)};
  // 1'600'000'000 s after the epoch is 2020-09-13 12:26:40 UTC. The subscription is there, so only
  // the expiry check can stop the press, and it does so before the busy flag is set.
  home.client.stored->expiresAt = QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC);
  home.Load();
  home.actions.toggle();
  EXPECT_EQ(home.Error(), Q("Подписка истекла — продлите в боте"));
  EXPECT_EQ(home.client.CountOf("connect"), 0);
  EXPECT_FALSE(home.actions.connectBusy());
}

TEST(HomeConnectionActionsTest, ProtectedReconnectClearsAnUnprovenStopFirst) {
  // Unverified: the press records only a disconnect, and the connect follows when that completes.
  // Verified: the connect goes out at once. The control is busy from the press to the end of the
  // connect in both.
  for (bool verified : {false, true}) {
    SCOPED_TRACE(verified);
    HomeParts home;
    home.Subscribe();
    home.Load();
    home.client.Publish(ProtectedStatus(verified));
    home.client.calls.clear();
    home.actions.toggle();
    EXPECT_TRUE(home.actions.connectBusy());
    if (!verified) {
      ASSERT_EQ(home.client.calls, std::vector<std::string>{"disconnect"});
      ASSERT_TRUE(home.client.FinishNext());
    }
    EXPECT_EQ(home.client.calls.back(), "connect");
    ASSERT_TRUE(home.client.FinishNext());
    EXPECT_FALSE(home.actions.connectBusy());
  }
  // Without a subscription protection asks for the link and connects nothing.
  HomeParts bare;
  bare.Load();
  // The stop counts as proven here, so the missing subscription is the only thing that keeps the
  // connect back.
  bare.client.Publish(ProtectedStatus(true));
  QSignalSpy focus(&bare.actions, &HomeConnectionActions::linkFocusRequested);
  bare.actions.toggle();
  EXPECT_EQ(bare.Error(), Q("Сначала вставьте и сохраните ссылку подписки"));
  EXPECT_EQ(focus.count(), 1);
  EXPECT_EQ(bare.client.CountOf("connect"), 0);
}

// A connect from protection that fails says why under the connect control; an ordinary
// connect's failure is told by the status alone.
TEST(HomeConnectionActionsTest, AFailedConnectFromProtectionShowsItsFailureAsTheReleaseError) {
  const vuru::VuruVpnException refused{Q("vuru_connect_failed"), Q("Сервер не ответил"),
                                       std::nullopt};
  // The same refusal is given to both connects. From protection it is kept as the release error;
  // from the error state it is dropped, and only the busy flag is cleared.
  for (bool is_protected : {true, false}) {
    SCOPED_TRACE(is_protected);
    HomeParts home;
    home.Subscribe();
    home.Load();
    home.client.Publish(is_protected ? ProtectedStatus(true) : StatusOf(State::kError));
    home.client.connect_failure = refused;
    home.actions.toggle();
    ASSERT_EQ(home.client.calls.back(), "connect");
    ASSERT_TRUE(home.client.FinishNext());
    EXPECT_FALSE(home.actions.connectBusy());
    EXPECT_EQ(home.actions.releaseError(),
              is_protected ? std::optional<QString>(Q("Сервер не ответил")) : std::nullopt);
  }
  // Without a message the failure's code is its text; the next press clears it.
  HomeParts home;
  home.Subscribe();
  home.Load();
  home.client.Publish(ProtectedStatus(true));
  home.client.connect_failure = vuru::VuruVpnException{Q("vuru_start_failed"), std::nullopt,
                                                       std::nullopt};
  home.actions.toggle();
  ASSERT_TRUE(home.client.FinishNext());
  EXPECT_EQ(home.actions.releaseError(), std::optional<QString>(Q("vuru_start_failed")));
  // The second connect has not finished when the error is checked, so it is the press that clears
  // it, not a later success.
  home.actions.toggle();
  EXPECT_FALSE(home.actions.releaseError());
}

TEST(HomeConnectionActionsTest, ReleaseReportsAStopTheHostCouldNotConfirm) {
  HomeParts home;
  home.Subscribe();
  home.Load();
  // An unverified cleanup sends the release through disconnect and a new status before anything is
  // released.
  home.client.Publish(ProtectedStatus(false));
  home.actions.releaseProtection();
  EXPECT_TRUE(home.actions.releasing());
  ASSERT_EQ(home.client.calls.back(), "disconnect");
  // One step is enough: the disconnect's completion asks for the status, and the answer, still
  // unverified and without a message, ends the release with the fixed text.
  ASSERT_TRUE(home.client.FinishNext());  // the host still cannot prove the stop
  EXPECT_EQ(home.client.CountOf("releaseProtection"), 0);
  EXPECT_EQ(home.actions.releaseError(),
            Q("Остановка не подтверждена. Сохраните отчёт для поддержки."));
  EXPECT_FALSE(home.actions.releasing());

  // With the stop proven the release runs.
  home.client.Publish(ProtectedStatus(true));
  // No completion is run between the press and the next check, so the release was sent directly,
  // with no disconnect before it.
  home.actions.releaseProtection();
  EXPECT_EQ(home.client.calls.back(), "releaseProtection");
  ASSERT_TRUE(home.client.FinishNext());
  EXPECT_FALSE(home.actions.releaseError());
}

// The status is disconnected with a subscription held, so without the warning this press would be
// an ordinary connect. The recorded name shows that the conflict is to be ignored.
TEST(HomeConnectionActionsTest, ACompetingVpnFoundBeforeConnectingIsPassedOverOnPress) {
  HomeParts home;
  home.Subscribe();
  home.Load();
  vuru::VuruVpnStatus s = StatusOf(State::kDisconnected);
  s.conflictWarning = vuru::VuruWfpConflict(
      nlohmann::ordered_json{{"kind", "wfp_priority_conflict"}, {"userMessage", "Закройте X"}});
  home.client.Publish(s);
  home.actions.toggle();
  EXPECT_EQ(home.client.calls.back(), "connect ignoreConflict");
  EXPECT_TRUE(home.actions.connectBusy());
  ASSERT_TRUE(home.client.FinishNext());
  EXPECT_FALSE(home.actions.connectBusy());
}

TEST(HomeConnectionActionsTest, CloseAndConnectTellsWhatTheUserMustDoByHand) {
  HomeParts home;
  home.Subscribe();
  home.Load();
  // The result says the application was not closed, which is the case where the user has to be
  // told something.
  home.client.conflict_result =
      conflicts::ConflictResolutionResult::requiresManualClose(Q("Закройте программу вручную."));
  QSignalSpy snacks(&home.actions, &HomeConnectionActions::snack);
  home.actions.closeConflictingAppAndConnect();
  EXPECT_TRUE(home.actions.closingConflictingApp());
  home.actions.closeConflictingAppAndConnect();
  EXPECT_EQ(home.client.CountOf("closeConflictingAppAndConnect"), 1) << "one at a time";
  ASSERT_TRUE(home.client.FinishNext());
  EXPECT_FALSE(home.actions.closingConflictingApp());
  ASSERT_EQ(snacks.count(), 1);
  // The snack's arguments are text, key and duration, so index 2 is the time in milliseconds.
  EXPECT_EQ(snacks[0][0].toString(), Q("Закройте программу вручную."));
  EXPECT_EQ(snacks[0][2].toInt(), 5000);
}

// An action's completion that arrives after the screen went away changes nothing.
TEST(HomeConnectionActionsTest, CompletionsAfterTheActionsWentAwayAreDropped) {
  HomeParts home;
  home.Subscribe();
  home.Load();
  // A second set of actions over the same parts, held by pointer so that it can be destroyed while
  // the client still has its completions.
  auto actions = std::make_unique<HomeConnectionActions>(
      HomeConnectionActions::Options{.client = &home.client,
                                     .settings = &home.settings.service,
                                     .clock = &home.clock,
                                     .follower = &home.follower,
                                     .link = &home.link});
  actions->toggle();
  actions->closeConflictingAppAndConnect();
  home.client.Publish(ProtectedStatus(false));
  actions->releaseProtection();
  // The three are the connect, the close-and-connect and the disconnect. The last comes from the
  // release, because the status published just before it has an unverified cleanup.
  ASSERT_EQ(home.client.pending.size(), 3u);
  actions.reset();
  // Runs every completion against the destroyed object. The disconnect's must stop at its check,
  // or it would go on to ask for the status and perhaps release the protection.
  while (home.client.FinishNext()) {
  }
  EXPECT_EQ(home.client.CountOf("releaseProtection"), 0) << "no release after the screen went";
}

}  // namespace
}  // namespace vantora::ui::home
