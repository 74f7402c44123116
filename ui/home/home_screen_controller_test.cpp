#include "ui/home/home_screen_controller.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimer>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/platform/systools/systools.h"
#include "client/runtime/profile/subscription/link_policy.h"
#include "testing/identity/identity_test_support.h"
#include "ui/home/home_test_support.h"
#include "ui/vuru/fake_core_session_stack.h"
#include "ui/vuru/vuru_service_test_support.h"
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

// The parts' state reaches the view and the parts' signals reach the views as the screen's.
TEST(HomeScreenControllerTest, ThePartsAreComposedIntoTheView) {
  Home home;
  home.controller->initData();
  QSignalSpy focus(home.controller.get(), &HomeScreenController::linkFocusRequested);
  QSignalSpy released(home.controller.get(), &HomeScreenController::linkFocusReleased);
  QSignalSpy login(home.controller.get(), &HomeScreenController::telegramLoginRequested);
  home.controller->pressConnectControl();
  EXPECT_EQ(home.Error(), Q("Сначала вставьте и сохраните ссылку подписки"));
  EXPECT_EQ(focus.count(), 1);

  home.clipboard = Q("https://sub.vantora.app/sub/clip");
  home.controller->checkClipboardForSubscription();
  EXPECT_EQ(home.controller->view().cardSaveLabel, Q("Вставить и сохранить"));
  home.controller->setLinkText(Q("h"));
  EXPECT_EQ(home.controller->linkText(), Q("h"));
  EXPECT_EQ(home.controller->view().cardSaveLabel, Q("Сохранить подписку"));
  home.controller->pressConnectControl();
  ASSERT_FALSE(home.Error().isEmpty());
  home.controller->requestTelegramLogin();
  EXPECT_EQ(login.count(), 1);
  EXPECT_TRUE(home.Error().isEmpty()) << "the login clears the card's lines first";
  // A login whose sheet cannot be opened says so on the card, with the failure's text.
  home.controller->telegramLoginFailed(Q("нет окна"));
  EXPECT_EQ(home.Error(), Q("Ошибка входа: нет окна"));
  EXPECT_TRUE(home.controller->view().subscriptionNotice.isEmpty());
  home.controller->requestTelegramLogin();

  home.controller->setLinkText(Q(kLink));
  home.controller->pressConnectControl();
  EXPECT_EQ(released.count(), 1) << "the link was saved first";
  ASSERT_TRUE(home.controller->subscription());
  EXPECT_FALSE(home.controller->content().connect.enabled) << "busy while the connect runs";
  ASSERT_TRUE(home.client.FinishNext());
  EXPECT_TRUE(home.controller->content().connect.enabled);

  home.client.Publish(ProtectedStatus(false));
  EXPECT_EQ(home.controller->status().status, State::kProtected);
  home.controller->handleReleaseProtection();
  EXPECT_EQ(home.controller->content().releaseLabel, Q("Снятие защиты…"));
  ASSERT_TRUE(home.client.FinishNext());
  EXPECT_EQ(home.controller->view().releaseError,
            Q("Остановка не подтверждена. Сохраните отчёт для поддержки."));
  EXPECT_EQ(home.controller->content().releaseLabel, Q("Снять защиту"));

  home.controller->handleDeepLinkImport(Q("vantora://https://sub.vantora.app/sub/other"));
  EXPECT_TRUE(home.controller->importDialogOpen());
  EXPECT_EQ(home.controller->importMaskedLink(), Q("https://sub.vantora.app/…"));
  home.controller->answerImport(false);
  EXPECT_FALSE(home.controller->importDialogOpen());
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

TEST(HomeScreenControllerTest, ExpiredSubscriptionConnectsNotButTheControlRenews) {
  Home home;
  home.client.stored = vuru::VuruSubscription{.url = Q(kLink)};
  home.client.stored->expiresAt = QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC);
  home.controller->initData();
  EXPECT_EQ(home.controller->content().connect.label, Q("Продлить в боте"));
  home.controller->pressConnectControl();
  EXPECT_EQ(home.opened, std::vector<std::string>{"https://renew.test/bot"});
  EXPECT_EQ(home.client.CountOf("connect"), 0);
}

// Without a link opener of the caller's, the screen's links go through the URL launcher: the
// renewal bot and the repair installer on the service's domain, and the date and time settings,
// each handed to rundll32; a link off the browser list goes nowhere.
// A home over an expired subscription whose links are opened the program's own way.
struct LauncherHome {
  explicit LauncherHome(QUrl renewal = {}) {
    client.stored = vuru::VuruSubscription{.url = Q(kLink)};
    client.stored->expiresAt = QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC);
    controller = std::make_unique<HomeScreenController>(HomeScreenController::Options{
        .client = &client,
        .settings = &settings.service,
        .clock = &clock,
        .readClipboard = [] { return QString(); },
        .renewalUrl = std::move(renewal)});
    controller->initData();
  }
  ManualClock clock;
  ScriptedSessionClient client;
  TestSettings settings;
  std::unique_ptr<HomeScreenController> controller;
};

TEST(HomeScreenControllerTest, TheScreensLinksOpenThroughTheLauncher) {
  platform::testing::ScopedMachineRoot machine;
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  const auto opened = [] {
    std::vector<std::string> targets;
    Result<std::vector<platform::LaunchRecord>> launches = platform::ReadLaunchRecords();
    if (!launches) return targets;
    for (const platform::LaunchRecord& r : *launches) {
      if (r.tool == "rundll32" && r.args.size() == 2) targets.push_back(r.args[1]);
    }
    std::sort(targets.begin(), targets.end());
    return targets;
  };
  const std::string domain(profile::subscription::PrimaryServiceDomain());
  {
    LauncherHome home;
    home.controller->pressConnectControl();  // renews
    home.controller->openRepairDownload();
    home.controller->openDateAndTimeSettings();
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return opened().size() == 3; }));
    EXPECT_EQ(opened(), (std::vector<std::string>{
                            "https://" + domain + "/bot",
                            "https://" + domain + "/client/windows/vantora-vuru-setup.exe",
                            "ms-settings:dateandtime"}));
  }
  LauncherHome off_the_list(QUrl(QStringLiteral("https://renew.test/bot")));
  off_the_list.controller->pressConnectControl();
  off_the_list.controller->openDateAndTimeSettings();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return opened().size() == 4; }));
  const std::vector<std::string> all = opened();
  EXPECT_EQ(std::count(all.begin(), all.end(), "ms-settings:dateandtime"), 2);
}

// Auto-connect at start: only from a disconnected session with a subscription that is still
// good, and with the settings' current choice.
TEST(HomeScreenControllerTest, AutoConnectAtStartNeedsAGoodSubscriptionAndADisconnectedSession) {
  struct Case {
    const char* name;
    bool subscribed;
    bool expired;
    State state;
    bool connects;
  };
  const Case cases[] = {
      {"disconnected with a subscription", true, false, State::kDisconnected, true},
      {"no subscription", false, false, State::kDisconnected, false},
      {"an expired subscription", true, true, State::kDisconnected, false},
      {"already connecting", true, false, State::kConnecting, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.settings.service.SetAutoConnect(true).waitForFinished();
    if (c.subscribed) home.Subscribe();
    if (c.expired) home.client.stored->expiresAt = ClockNow(home.clock).addSecs(-1);
    home.client.status = StatusOf(c.state);
    home.controller->initData();
    EXPECT_EQ(home.client.CountOf("connect"), c.connects ? 1 : 0);
  }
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
  // A restore that finds nothing checks all the same, with the link held (none here).
  fresh.client.Publish(StatusOf(State::kDisconnected));
  EXPECT_EQ(fresh.crash_checks, (Checks{std::nullopt, std::nullopt}));
}

// A restore's subscription reaches the screen: the card leaves the editor and shows it.
TEST(HomeScreenControllerTest, ARestoredSubscriptionIsShown) {
  Home home;
  home.controller->initData();
  ASSERT_FALSE(home.controller->subscription());
  home.Subscribe();
  home.client.Publish(StatusOf(State::kConnecting));
  ASSERT_TRUE(home.controller->subscription());
  EXPECT_EQ(home.controller->linkText(), Q("https://sub.vantora.app/…"));
  EXPECT_FALSE(home.controller->restoring());
}

TEST(HomeScreenControllerTest, ReconnectedSnackOnlyWhenHealthyAfterDegraded) {
  Home home;
  home.Subscribe();
  home.controller->initData();
  QSignalSpy snacks(home.controller.get(), &HomeScreenController::snack);
  home.client.Publish(StatusOf(State::kDegraded));
  vuru::VuruVpnStatus healthy = StatusOf(State::kConnected);
  healthy.healthy = true;
  healthy.checkedAt = ClockNow(home.clock);
  home.client.Publish(healthy);
  ASSERT_EQ(snacks.count(), 1);
  EXPECT_EQ(snacks[0][0].toString(), Q("Подключение восстановлено — интернет защищён"));
  EXPECT_EQ(snacks[0][1].toString(), Q("vuru-reconnected-snack"));
  EXPECT_EQ(snacks[0][2].toInt(), 4000);
}

// While the connection is healthy its 30 s repaint reaches the views, and so does a return to
// the foreground.
TEST(HomeScreenControllerTest, TheProtectedForLineIsRepaintedWhileHealthy) {
  Home home;
  home.Subscribe();
  home.controller->initData();
  vuru::VuruVpnStatus healthy = StatusOf(State::kConnected);
  healthy.healthy = true;
  healthy.checkedAt = ClockNow(home.clock);
  home.client.Publish(healthy);
  QSignalSpy repaints(home.controller.get(), &HomeScreenController::viewChanged);
  home.clock.Advance(kHealthyRepaintPeriod);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return repaints.count() >= 1; }));
  const int ticked = repaints.count();
  home.controller->applicationResumed();
  EXPECT_EQ(repaints.count(), ticked + 1);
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
  VuruHomeSessionClient client(&stack.poller, &stack.operations, &stack.subscriptions,
                               nullptr, nullptr);
  TestSettings settings;
  HomeScreenController home({.client = &client, .settings = &settings.service, .clock = &clock});
  home.initData();
  EXPECT_EQ(home.content().connect.label, Q("Подключить"));

  home.pressConnectControl();
  ASSERT_TRUE(ui::testing::WaitUntil(
      [&] { return home.status().status == State::kError && home.content().connect.enabled; },
      60000));
  EXPECT_EQ(home.content().heading.title, Q("Защищённое подключение недоступно"));
  EXPECT_EQ(home.content().heading.subtitle,
            Q("Служба Vantora не отвечает. Попробуйте подключиться ещё раз"));
  EXPECT_EQ(home.content().connect.label, Q("Подключить"));
}

// Auto-connect decides on the host's status, never on the default one the client starts with: a
// host that holds a session (one that outlived the window) or a protection is shown as it is
// and gets no connect; an idle host gets the connect. Whether the tray asked first (as at the
// start, where the tray is made before the home) or the home is the first to ask.
TEST(HomeScreenControllerTest, AutoConnectWaitsForTheHostsStatusAndLeavesAHeldSessionAlone) {
  struct Case {
    const char* name;
    const char* status_reply;
    State shown;
    bool connects;
  };
  constexpr char kConnected[] =
      R"({"ok":true,"diagnostic":{"state":"connected","healthy":true,"sessionId":"s1"}})";
  const Case cases[] = {
      {"a held session", kConnected, State::kConnected, false},
      {"a held protection",
       R"({"ok":true,"diagnostic":{"state":"protected","protectionActive":true,)"
       R"("cleanupVerified":true,"strictMode":true,"sessionId":"s1"}})",
       State::kProtected, false},
      {"an idle host", R"({"ok":true,"diagnostic":{"state":"idle"}})", State::kDisconnected, true},
  };
  for (const Case& c : cases) {
    for (const bool tray_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (tray_first ? ", the tray asking first" : ""));
      vuru::testing::CoreFixture core;
      core.Script({{"host_identity",
                    nlohmann::json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}}})},
                   {"vuru_vpn_status", nlohmann::json::array({{{"stdout", c.status_reply}}})},
                   {"connect_vuru_vpn", nlohmann::json::array({{{"stdout", kConnected}}})}});
      ManualClock clock;
      vuru::testing::FakeCoreSessionStack stack(core, QStringLiteral(VANTORA_UI_FAKE_CORE),
                                                Q(kLink), &clock);
      ASSERT_TRUE(stack.saved);
      VuruHomeSessionClient client(&stack.poller, &stack.operations, &stack.subscriptions,
                                   nullptr, nullptr);
      TestSettings settings;
      settings.service.SetAutoConnect(true).waitForFinished();
      std::optional<State> tray_saw;
      if (tray_first) {
        client.getStatus([&](const vuru::VuruVpnStatus& s) { tray_saw = s.status; });
      }
      HomeScreenController home({.client = &client, .settings = &settings.service, .clock = &clock});
      home.initData();
      // Nothing is decided before the host has answered.
      EXPECT_FALSE(stack.operations.rememberedSettings().has_value());
      if (c.connects) {
        ASSERT_TRUE(ui::testing::WaitUntil(
            [&] { return home.status().status == State::kConnected; }, 60000));
        EXPECT_EQ(vuru::testing::CalledMethods(core),
                  (std::vector<std::string>{"host_identity", "vuru_vpn_status",
                                            "connect_vuru_vpn"}));
        continue;
      }
      ASSERT_TRUE(ui::testing::WaitUntil([&] { return home.status().status == c.shown; }, 60000));
      if (tray_first) {
        EXPECT_EQ(tray_saw, c.shown);
      }
      // The status came and the decision with it: no connect was started or sent.
      EXPECT_FALSE(stack.operations.rememberedSettings().has_value());
      EXPECT_FALSE(stack.operations.connectInProgress());
      EXPECT_EQ(vuru::testing::CalledMethods(core),
                (std::vector<std::string>{"host_identity", "vuru_vpn_status"}));
      EXPECT_NE(home.content().connect.label, Q("Подключить"));
    }
  }
}

// The connect control's "Повторить" in the degraded state goes through the session client's
// retry operation: a refusal leaves the status as the host last told it and goes, as a failure
// nothing on the screen handles, to the report of errors nothing caught (its code the reply's,
// else "retry_failed"); a retry the host takes shows the status it answers.
TEST(HomeScreenControllerTest, TheRetryGoesThroughTheClientsOperation) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> reported;  // the code of the reported failure
    State after;
  };
  const Case cases[] = {
      {"refused with a code", R"({"ok":false,"error":"vuru_not_degraded"})",
       "vuru_not_degraded", State::kDegraded},
      {"refused without one", R"({"ok":false})", "retry_failed", State::kDegraded},
      {"taken", vuru::testing::HealthyReplyNow(), std::nullopt, State::kConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vuru::testing::CoreFixture core;
    core.Script(vuru::testing::DegradedHostScript(c.reply));
    ManualClock clock;
    vuru::testing::FakeCoreSessionStack stack(core, QStringLiteral(VANTORA_UI_FAKE_CORE),
                                              Q(kLink), &clock);
    VuruHomeSessionClient client(&stack.poller, &stack.operations, &stack.subscriptions, nullptr,
                                 nullptr);
    TestSettings settings;
    std::vector<vuru::VuruVpnException> escaped;
    HomeScreenController home(
        {.client = &client,
         .settings = &settings.service,
         .clock = &clock,
         .reportEscapedFailure = [&](const vuru::VuruVpnException& e) { escaped.push_back(e); }});
    home.initData();
    ASSERT_TRUE(
        ui::testing::WaitUntil([&] { return home.status().status == State::kDegraded; }, 60000));
    ASSERT_EQ(home.content().connect.label, Q("Повторить"));

    home.pressConnectControl();
    ASSERT_TRUE(ui::testing::WaitUntil(
        [&] { return c.reported ? !escaped.empty() : home.status().status == c.after; }, 60000));
    EXPECT_EQ(home.status().status, c.after);
    if (c.reported) {
      ASSERT_EQ(escaped.size(), 1u);
      EXPECT_EQ(escaped[0].error.toStdString(), *c.reported);
      EXPECT_FALSE(escaped[0].Text().isEmpty());
    } else {
      EXPECT_TRUE(escaped.empty());
    }
    EXPECT_EQ(vuru::testing::InputsOf(core, "retry_vuru_vpn").size(), 1u);
  }
}

}  // namespace
}  // namespace vantora::ui::home
