#include "ui/home/home_screen_controller.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimer>

#include "client/runtime/internal/context/clock.h"
#include "ui/home/home_test_support.h"
#include "ui/vuru/fake_core_session_stack.h"
#include "ui/vuru/vuru_session_operations.h"
#include "ui/vuru/vuru_status_poller.h"
#include "ui/vuru/vuru_subscription_store.h"
#include "ui/testing/vuru_test_support.h"

namespace vantora::ui::home {
namespace {

using testing::ClockNow;
using testing::kLink;
using testing::ProtectedStatus;
using testing::Q;
using testing::ScriptedSessionClient;
using testing::StatusOf;
using testing::TestSettings;
using State = vuru::VuruConnectionStatus;

struct Home {
  explicit Home(QStringList arguments = {}) {
    controller = std::make_unique<HomeScreenController>(HomeScreenController::Options{
        .client = &client,
        .settings = &settings.service,
        .startArguments = std::move(arguments),
        .clock = &clock,
        .readClipboard = [this] { return clipboard; },
        .openUrl = [this](const QUrl& url) { opened.push_back(url.toString().toStdString()); },
        .renewalUrl = QUrl(QStringLiteral("https://renew.test/bot")),
        .checkServiceCrash = [this](const std::optional<QString>& link) {
          crash_checks.push_back(link);
        },
    });
  }
  QString Title() const { return controller->content().heading.title; }
  QString Subtitle() const { return controller->content().heading.subtitle; }
  QString Error() const { return controller->view().subscriptionError; }
  void Subscribe() { client.stored = vuru::VuruSubscription{.url = Q(kLink)}; }

  ManualClock clock;
  ScriptedSessionClient client;
  TestSettings settings;
  QString clipboard;
  std::vector<std::string> opened;
  std::vector<std::optional<QString>> crash_checks;
  std::unique_ptr<HomeScreenController> controller;
};

TEST(HomeScreenControllerTest, OnlyTheExactSchemeSpellingsImportAStartLinkAfterTheFirstFrame) {
  struct Case {
    QStringList arguments;
    const char* imported;  // nullptr: no dialog
  };
  const Case cases[] = {
      {{"--minimized"}, nullptr},
      {{"Vantora://https://sub.vantora.app/sub/abc"}, nullptr},
      {{"vAntora://https://sub.vantora.app/sub/abc"}, nullptr},
      {{"--minimized", " vantora://https://sub.vantora.app/sub/abc "},
       "https://sub.vantora.app/sub/abc"},
      {{"VANTORA://https://sub.vantora.app/sub/first", "vantora://https://sub.vantora.app/sub/x"},
       "https://sub.vantora.app/sub/first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    Home home(c.arguments);
    EXPECT_FALSE(home.controller->importDialogOpen()) << "nothing before the first frame";
    home.controller->firstFrameDrawn();
    ASSERT_EQ(home.controller->importDialogOpen(), c.imported != nullptr);
    if (!c.imported) continue;
    EXPECT_EQ(home.controller->importMaskedLink(), Q("https://sub.vantora.app/…"));
    home.controller->answerImport(true);
    EXPECT_EQ(home.client.calls.back(), std::string("saveSubscription ") + c.imported);
    EXPECT_EQ(home.controller->view().subscriptionNotice, Q("Подписка сохранена"));
    EXPECT_EQ(home.controller->linkText(), Q("https://sub.vantora.app/…"));
    // A second frame imports nothing again.
    home.controller->firstFrameDrawn();
    EXPECT_FALSE(home.controller->importDialogOpen());
  }
}

TEST(HomeScreenControllerTest, DeepLinksWhileAConfirmationIsOpenAreDropped) {
  Home home;
  home.controller->handleDeepLinkImport(Q("vantora://https://sub.vantora.app/sub/one"));
  ASSERT_TRUE(home.controller->importDialogOpen());
  home.controller->handleDeepLinkImport(Q("vantora://https://sub.vantora.app/sub/two"));
  home.controller->answerImport(false);
  EXPECT_FALSE(home.controller->importDialogOpen());
  EXPECT_EQ(home.client.CountOf("saveSubscription https://sub.vantora.app/sub/two"), 0);
  EXPECT_FALSE(home.client.stored.has_value()) << "a declined import saves nothing";

  home.controller->handleDeepLinkImport(Q("vantora://https://sub.vantora.app/sub/three"));
  EXPECT_TRUE(home.controller->importDialogOpen()) << "the next link is accepted again";
}

TEST(HomeScreenControllerTest, TestCrashAndRefusedDeepLinks) {
  Home home;
  home.controller->handleDeepLinkImport(Q("vantora://test-crash"));
  home.controller->handleDeepLinkImport(Q("vantora://test-crash/now"));
  EXPECT_FALSE(home.controller->importDialogOpen());
  EXPECT_TRUE(home.Error().isEmpty());

  home.controller->handleDeepLinkImport(Q("vantora://https://evil.example/sub/abc"));
  EXPECT_FALSE(home.controller->importDialogOpen());
  EXPECT_EQ(home.Error(), Q("Неверный формат ссылки. Требуется HTTPS-ссылка на домен Vantora"));
}

// A refused deep link leaves its error behind, which keeps the full card open over a usable
// subscription (with the format error itself hidden there); "Свернуть" closes the card.
TEST(HomeScreenControllerTest, CollapsingAfterARefusedDeepLinkClosesTheCard) {
  Home home;
  home.Subscribe();
  home.controller->initData();
  ASSERT_TRUE(home.controller->content().showFooterTile);
  home.controller->handleDeepLinkImport(Q("vantora://https://evil.example/sub/abc"));
  ASSERT_TRUE(home.controller->content().showFullCard);
  EXPECT_TRUE(home.Error().isEmpty()) << "a format error is not shown over a usable subscription";
  home.controller->collapseEditor();
  EXPECT_FALSE(home.controller->content().showFullCard);
  EXPECT_TRUE(home.controller->content().showFooterTile);
}

TEST(HomeScreenControllerTest, ConnectWithoutSubscriptionAsksForTheLinkFirst) {
  Home home;
  home.controller->initData();
  QSignalSpy focus(home.controller.get(), &HomeScreenController::linkFocusRequested);
  home.controller->handleConnectToggle();
  EXPECT_EQ(home.Error(), Q("Сначала вставьте и сохраните ссылку подписки"));
  EXPECT_EQ(focus.count(), 1);
  EXPECT_EQ(home.client.CountOf("connect"), 0);

  // A link that cannot be saved starts no connect.
  home.controller->setLinkText(Q("https://evil.example/sub/abc"));
  home.controller->handleConnectToggle();
  EXPECT_EQ(home.client.CountOf("connect"), 0);
  EXPECT_EQ(home.Error(), Q("Неверный формат ссылки. Требуется HTTPS-ссылка на домен Vantora"));

  // A good one is saved, then connected, and the control is busy until the connect ends.
  home.controller->setLinkText(Q(kLink));
  home.controller->handleConnectToggle();
  EXPECT_EQ(home.client.calls.back(), "connect");
  EXPECT_FALSE(home.controller->content().connect.enabled);
  home.controller->handleConnectToggle();
  EXPECT_EQ(home.client.CountOf("connect"), 1) << "a press while busy is ignored";
  ASSERT_TRUE(home.client.FinishNext());
  EXPECT_TRUE(home.controller->content().connect.enabled);
}

TEST(HomeScreenControllerTest, ConnectToggleByState) {
  struct Case {
    State state;
    const char* call;
  };
  for (Case c :
       {Case{State::kConnected, "disconnect"}, Case{State::kConnecting, "disconnect"},
        Case{State::kReconnecting, "disconnect"}, Case{State::kDegraded, "retryConnection"},
        Case{State::kDisconnected, "connect"}, Case{State::kError, "connect"}}) {
    SCOPED_TRACE(c.call);
    Home home;
    home.Subscribe();
    home.controller->initData();
    home.client.Publish(StatusOf(c.state));
    home.client.calls.clear();
    home.controller->handleConnectToggle();
    ASSERT_FALSE(home.client.calls.empty());
    EXPECT_EQ(home.client.calls.front(), c.call);
  }
}

TEST(HomeScreenControllerTest, ExpiredSubscriptionConnectsNotButTheControlRenews) {
  Home home;
  home.client.stored = vuru::VuruSubscription{.url = Q(kLink)};
  home.client.stored->expiresAt = QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC);
  home.controller->initData();
  EXPECT_EQ(home.controller->content().connect.label, Q("Продлить в боте"));
  home.controller->pressConnectControl();
  EXPECT_EQ(home.opened, std::vector<std::string>{"https://renew.test/bot"});
  EXPECT_EQ(home.client.CountOf("connect"), 0);
  home.controller->handleConnectToggle();
  EXPECT_EQ(home.Error(), Q("Подписка истекла — продлите в боте"));
  EXPECT_EQ(home.client.CountOf("connect"), 0);
}

TEST(HomeScreenControllerTest, ProtectedReconnectClearsAnUnprovenStopFirst) {
  for (bool verified : {false, true}) {
    SCOPED_TRACE(verified);
    Home home;
    home.Subscribe();
    home.controller->initData();
    home.client.Publish(ProtectedStatus(verified));
    home.client.calls.clear();
    home.controller->handleConnectToggle();
    EXPECT_TRUE(home.controller->content().connect.busy);
    if (!verified) {
      ASSERT_EQ(home.client.calls, std::vector<std::string>{"disconnect"});
      ASSERT_TRUE(home.client.FinishNext());
    }
    EXPECT_EQ(home.client.calls.back(), "connect");
    ASSERT_TRUE(home.client.FinishNext());
    EXPECT_FALSE(home.controller->content().connect.busy);
  }
}

TEST(HomeScreenControllerTest, ReleaseReportsAStopTheHostCouldNotConfirm) {
  Home home;
  home.Subscribe();
  home.controller->initData();
  home.client.Publish(ProtectedStatus(false));
  home.controller->handleReleaseProtection();
  EXPECT_EQ(home.controller->content().releaseLabel, Q("Снятие защиты…"));
  ASSERT_EQ(home.client.calls.back(), "disconnect");
  ASSERT_TRUE(home.client.FinishNext());  // the host still cannot prove the stop
  EXPECT_EQ(home.client.CountOf("releaseProtection"), 0);
  EXPECT_EQ(home.controller->view().releaseError,
            Q("Остановка не подтверждена. Сохраните отчёт для поддержки."));
  EXPECT_EQ(home.controller->content().releaseLabel, Q("Снять защиту"));

  // With the stop proven the release runs.
  home.client.Publish(ProtectedStatus(true));
  home.controller->handleReleaseProtection();
  EXPECT_EQ(home.client.calls.back(), "releaseProtection");
  ASSERT_TRUE(home.client.FinishNext());
  EXPECT_TRUE(home.controller->view().releaseError.isEmpty());
}

TEST(HomeScreenControllerTest, RestoresWithoutSubscriptionAtMostEvery30Seconds) {
  Home home;
  home.controller->initData();
  home.client.calls.clear();
  for (int second = 0; second < 65; ++second) {
    home.client.Publish(StatusOf(State::kDisconnected));
    home.clock.Advance(std::chrono::seconds(1));
  }
  // At 0 s, 30 s and 60 s; disconnected without a subscription a restore reads once.
  EXPECT_EQ(home.client.CountOf("getSubscription"), 3);
}

TEST(HomeScreenControllerTest, RestoreWithSubscriptionReadsFiveTimesWithGrowingWaits) {
  Home home;
  home.Subscribe();
  home.controller->initData();
  home.client.stored.reset();  // the store is being rewritten meanwhile
  home.client.calls.clear();
  vuru::VuruVpnStatus error = StatusOf(State::kError);
  home.client.Publish(error);
  home.client.Publish(StatusOf(State::kDisconnected));  // error → other: a restore
  ASSERT_TRUE(home.controller->restoring());
  EXPECT_EQ(home.client.CountOf("getSubscription"), 1);
  const int waits[] = {100, 200, 400, 800};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(waits[i]);
    home.clock.Advance(std::chrono::milliseconds(waits[i] - 1));
    QCoreApplication::processEvents();
    EXPECT_EQ(home.client.CountOf("getSubscription"), i + 1);
    home.clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(
        ui::testing::WaitUntil([&] { return home.client.CountOf("getSubscription") == i + 2; }));
  }
  EXPECT_FALSE(home.controller->restoring());
}

TEST(HomeScreenControllerTest, TheServiceCrashCheckRunsAtStartOnConnectAndAfterARestore) {
  Home home;
  home.Subscribe();
  home.controller->initData();
  using Checks = std::vector<std::optional<QString>>;
  EXPECT_EQ(home.crash_checks, Checks{Q(kLink)});
  home.client.Publish(StatusOf(State::kConnecting));
  home.client.Publish(StatusOf(State::kConnected));
  home.client.Publish(StatusOf(State::kConnected));
  EXPECT_EQ(home.crash_checks.size(), 2u);
  // An error that clears restores the stored subscription, and checks again.
  home.client.Publish(StatusOf(State::kError));
  home.client.Publish(StatusOf(State::kDisconnected));
  EXPECT_EQ(home.crash_checks, (Checks{Q(kLink), Q(kLink), Q(kLink)}));

  Home fresh;
  fresh.controller->initData();
  EXPECT_EQ(fresh.crash_checks, Checks{std::nullopt});
}

TEST(HomeScreenControllerTest, ReconnectedSnackOnlyWhenHealthyAfterDegraded) {
  Home home;
  home.Subscribe();
  home.controller->initData();
  QSignalSpy snacks(home.controller.get(), &HomeScreenController::snack);
  home.client.Publish(StatusOf(State::kDegraded));
  vuru::VuruVpnStatus unproven = StatusOf(State::kConnected);
  home.client.Publish(unproven);
  EXPECT_EQ(snacks.count(), 0);
  home.client.Publish(StatusOf(State::kDegraded));
  vuru::VuruVpnStatus healthy = unproven;
  healthy.healthy = true;
  healthy.checkedAt = ClockNow(home.clock);
  home.client.Publish(healthy);
  ASSERT_EQ(snacks.count(), 1);
  EXPECT_EQ(snacks[0][0].toString(), Q("Подключение восстановлено — интернет защищён"));
  EXPECT_EQ(snacks[0][1].toString(), Q("vuru-reconnected-snack"));
}

TEST(HomeScreenControllerTest, ReturningFromTheRenewalRefreshesAtMostEvery20Seconds) {
  Home home;
  home.Subscribe();
  home.controller->initData();
  home.controller->renewSubscription();
  auto resume_after = [&](std::chrono::seconds wait) {
    home.clock.Advance(wait);
    home.controller->applicationResumed();
    return home.client.CountOf("updateSubscription");
  };
  EXPECT_EQ(resume_after(std::chrono::minutes(10)), 1);
  EXPECT_EQ(resume_after(std::chrono::seconds(10)), 1);
  EXPECT_EQ(resume_after(std::chrono::seconds(25)), 2);
  EXPECT_EQ(resume_after(std::chrono::minutes(31)), 2);
  EXPECT_EQ(resume_after(std::chrono::seconds(30)), 2) << "the renewal time was forgotten";
}

TEST(HomeScreenControllerTest, ClipboardOfferFillsTheFieldOnSave) {
  Home home;
  home.controller->initData();
  home.clipboard = Q("  https://sub.vantora.app/sub/clip  ");
  home.controller->checkClipboardForSubscription();
  EXPECT_EQ(home.controller->view().cardSaveLabel, Q("Вставить и сохранить"));
  home.controller->setLinkText(Q("h"));
  EXPECT_EQ(home.controller->view().cardSaveLabel, Q("Сохранить подписку"));
  home.controller->setLinkText(QString());
  home.controller->saveFromCard();
  EXPECT_EQ(home.client.calls.back(), "saveSubscription https://sub.vantora.app/sub/clip");
  EXPECT_TRUE(home.client.stored.has_value());
}

// The messenger login's link goes the way a pasted one goes: stored by the session client, the
// card showing it saved; a refused one comes back with the card's reason.
TEST(HomeScreenControllerTest, TheMessengerLoginsLinkIsStoredAsAPastedOne) {
  Home home;
  home.controller->initData();
  const QString pasted_view = [&] {
    home.controller->setLinkText(Q("https://sub.vantora.app/sub/abcdef123456"));
    home.controller->saveSubscription();
    return home.controller->linkText();
  }();
  home.client.stored.reset();
  EXPECT_EQ(home.controller->saveLoginLink(Q("https://sub.vantora.app/sub/abcdef123456")), QString());
  EXPECT_EQ(home.client.calls.back(), "saveSubscription https://sub.vantora.app/sub/abcdef123456");
  ASSERT_TRUE(home.client.stored.has_value());
  EXPECT_EQ(home.client.stored->url, Q("https://sub.vantora.app/sub/abcdef123456"));
  EXPECT_EQ(home.controller->linkText(), pasted_view);
  EXPECT_EQ(home.controller->saveLoginLink(Q("http://elsewhere.example/s")),
            Q("Неверный формат ссылки. Требуется HTTPS-ссылка на домен Vantora"));
}

TEST(HomeScreenControllerTest, TheProtectedForLineIsRenewedWhileHealthyOnly) {
  Home home;
  home.Subscribe();
  home.controller->initData();
  vuru::VuruVpnStatus healthy = StatusOf(State::kConnected);
  healthy.healthy = true;
  healthy.checkedAt = ClockNow(home.clock);
  home.client.Publish(healthy);
  ASSERT_EQ(home.clock.PendingTimers(), 1u) << "the repaint ticker";
  QSignalSpy repaints(home.controller.get(), &HomeScreenController::viewChanged);
  home.clock.Advance(kHealthyRepaintPeriod);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return repaints.count() >= 1; }));
  EXPECT_EQ(home.clock.PendingTimers(), 1u) << "armed again for the next period";

  home.client.Publish(StatusOf(State::kDisconnected));
  EXPECT_EQ(home.clock.PendingTimers(), 0u);
}

TEST(HomeScreenControllerTest, ARefreshThatFindsTheSubscriptionExpiredStopsTheSession) {
  struct Case {
    const char* name;
    bool expired_result;
    const char* failure;  // nullptr: the refresh succeeds
    const char* error;
    bool disconnects;
  };
  const Case cases[] = {
      {"expired result", true, nullptr, "Подписка истекла — продлите в боте", true},
      {"revoked failure", false, "HTTP 410 revoked",
       "Ссылка подписки сменилась — обновите подписку в приложении (кнопка «Приложение Vantora» "
       "в боте)",
       true},
      {"other failure", false, "Connection refused",
       "Нет подключения к интернету. Проверьте соединение с сетью и повторите попытку", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.Subscribe();
    home.controller->initData();
    home.client.Publish(StatusOf(State::kConnecting));
    if (c.expired_result) home.client.stored->expiresAt = ClockNow(home.clock).addSecs(-1);
    if (c.failure) {
      home.client.update_failure =
          vuru::VuruVpnException{Q("update_failed"), Q(c.failure), std::nullopt};
    }
    home.client.calls.clear();
    home.controller->refreshSubscription();
    EXPECT_EQ(home.Error(), Q(c.error));
    EXPECT_EQ(home.client.CountOf("disconnect"), c.disconnects ? 1 : 0);
  }
}

TEST(HomeScreenControllerTest, ACompetingVpnFoundBeforeConnectingIsPassedOverOnPress) {
  Home home;
  home.Subscribe();
  home.controller->initData();
  vuru::VuruVpnStatus s = StatusOf(State::kDisconnected);
  s.conflictWarning = vuru::VuruWfpConflict(
      nlohmann::ordered_json{{"kind", "wfp_priority_conflict"}, {"userMessage", "Закройте X"}});
  home.client.Publish(s);
  home.controller->handleConnectToggle();
  EXPECT_EQ(home.client.calls.back(), "connect ignoreConflict");
  EXPECT_TRUE(home.controller->content().connect.busy);
  ASSERT_TRUE(home.client.FinishNext());
  EXPECT_FALSE(home.controller->content().connect.busy);
}

TEST(HomeScreenControllerTest, CloseAndConnectTellsWhatTheUserMustDoByHand) {
  Home home;
  home.Subscribe();
  home.controller->initData();
  home.client.conflict_result =
      conflicts::ConflictResolutionResult::requiresManualClose(Q("Закройте программу вручную."));
  QSignalSpy snacks(home.controller.get(), &HomeScreenController::snack);
  home.controller->handleCloseConflictingAppAndConnect();
  EXPECT_TRUE(home.controller->view().closingConflictingApp);
  home.controller->handleCloseConflictingAppAndConnect();
  EXPECT_EQ(home.client.CountOf("closeConflictingAppAndConnect"), 1) << "one at a time";
  ASSERT_TRUE(home.client.FinishNext());
  EXPECT_FALSE(home.controller->view().closingConflictingApp);
  ASSERT_EQ(snacks.count(), 1);
  EXPECT_EQ(snacks[0][0].toString(), Q("Закройте программу вручную."));
  EXPECT_EQ(snacks[0][2].toInt(), 5000);
}

// The real session client over the stand-in core: a connect whose reply says ok but whose
// process fails is shown as a service that does not answer.
TEST(HomeScreenControllerTest, ACoreThatSaysOkButExitsWithFailureShowsTheServiceAsSilent) {
  vuru::testing::CoreFixture core;
  core.Script(
      {{"host_identity", nlohmann::json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}}})},
       {"connect_vuru_vpn", nlohmann::json::array({{{"stdout", R"({"ok":true})"}, {"exit", 1}}})}});
  ManualClock clock;
  vuru::testing::FakeCoreSessionStack stack(core, QStringLiteral(VANTORA_UI_FAKE_CORE), Q(kLink),
                                            &clock);
  ASSERT_TRUE(stack.saved);
  VuruHomeSessionClient client(&stack.ipc, &stack.poller, &stack.operations, &stack.subscriptions,
                               nullptr, nullptr);
  TestSettings settings;
  HomeScreenController home({.client = &client, .settings = &settings.service, .clock = &clock});
  home.initData();
  EXPECT_EQ(home.content().connect.label, Q("Подключить"));

  home.handleConnectToggle();
  ASSERT_TRUE(ui::testing::WaitUntil(
      [&] { return home.status().status == State::kError && home.content().connect.enabled; },
      60000));
  EXPECT_EQ(home.content().heading.title, Q("Защищённое подключение недоступно"));
  EXPECT_EQ(home.content().heading.subtitle,
            Q("Служба Vantora не отвечает. Попробуйте подключиться ещё раз"));
  EXPECT_EQ(home.content().connect.label, Q("Подключить"));
}

}  // namespace
}  // namespace vantora::ui::home
