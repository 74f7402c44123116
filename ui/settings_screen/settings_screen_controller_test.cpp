// The settings screen's decisions without rendering: what is stored, what the host is asked,
// when a connection is restarted, and which messages appear.
#include "ui/settings_screen/settings_screen_controller.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ui/settings/client_settings.h"
#include "ui/settings_screen/settings_screen_test_support.h"

namespace vantora::ui::settings_screen {
namespace {

using testing::Q;
using testing::RecordingAutostart;
using testing::ScriptedSettingsSession;
using testing::TestSettingsFile;
using State = vuru::VuruConnectionStatus;
using Strings = std::vector<std::string>;

// One emission of the controller's snack signal. The defaulted equality compares text, key and
// duration together, so comparing a vector of these also checks how many messages came and in
// which order.
struct Snack {
  QString text;
  QString key;
  int ms;
  bool operator==(const Snack&) const = default;
};

// Runs the controller against a scripted host, a recording autostart switch and a settings file.
// The controller holds plain pointers to the other three, so it is declared after them: members
// are destroyed in reverse order, and the controller goes first.
class SettingsScreenControllerTest : public ::testing::Test {
 protected:
  // Builds the settings and then a controller on top of them, and returns once the start-up
  // exchange with the host is over. It leaves snacks_ and the session's scripted answers as they
  // are, so a test that calls it in a loop and checks messages clears those itself.
  void Start(std::optional<std::string> file = std::nullopt) {
    settings_ = std::make_unique<TestSettingsFile>(std::move(file));
    // Designated initializers have to follow the declaration order of Options. Members left out
    // keep their defaults, so here the screen is not embedded and has no update check, test report
    // or report callbacks.
    controller_ = std::make_unique<SettingsScreenController>(SettingsScreenController::Options{
        .settings = settings_->service.get(),
        .session = &session_,
        .autostart = &autostart_,
        .version = QStringLiteral("2.4.1"),
    });
    // Connected without a context object, so the connection lasts until the controller is
    // destroyed. Messages emitted inside the constructor would not be recorded.
    QObject::connect(controller_.get(), &SettingsScreenController::snack,
                     [this](const QString& text, const QString& key, int ms) {
                       snacks_.push_back({text, key, ms});
                     });
    session_.FinishAll();  // the host's strict mode asked for at the start
    // The host's answer may cause a save, so the settings settle after the answer. Clearing the
    // calls comes last, which leaves a test with the requests its own actions caused.
    settings_->Settle();
    session_.calls.clear();
  }
  // Lets the host answer and the screen finish whatever followed.
  void Finish() {
    // The order follows the controller's own chain: the save has to complete before the host is
    // asked, the host then answers, and the second settle covers what that answer set off.
    settings_->Settle();
    session_.FinishAll();
    settings_->Settle();
  }
  // The settings as the service holds them in memory. Tests that also care about what reached the
  // file look at settings_->Text().
  const settings::ClientSettings& Stored() const { return settings_->service->settings(); }

  ScriptedSettingsSession session_;
  RecordingAutostart autostart_;
  std::unique_ptr<TestSettingsFile> settings_;
  std::unique_ptr<SettingsScreenController> controller_;
  std::vector<Snack> snacks_;
};

// The expected messages in full: 3000 is the duration in milliseconds that the snack signal
// carries.
const Snack kReconnectSnack{Q(kSnackReconnecting), Q(kSnackReconnectingKey), 3000};
const Snack kResetSnack{Q(kSnackReset), Q(kSnackResetKey), 3000};

// Walks through the connection states to pin which ones count as active: connected, connecting and
// reconnecting restart, while degraded and protected do not, although their names may suggest a
// running tunnel.
TEST_F(SettingsScreenControllerTest, Ipv6SwitchRestartsOnlyAnActiveConnection) {
  struct Case {
    State state;
    bool restarts;
  };
  const Case cases[] = {
      {State::kConnected, true},      {State::kConnecting, true}, {State::kReconnecting, true},
      {State::kDegraded, false},      {State::kProtected, false}, {State::kDisconnected, false},
      {State::kDisconnecting, false}, {State::kError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vuru::ConnectionStatusName(c.state).toStdString());
    // Assigned into the same member, so the address handed to the controller does not change,
    // while the calls and settings recorded for the previous row are dropped.
    session_ = ScriptedSettingsSession();
    snacks_.clear();
    Start();
    session_.status.status = c.state;
    // The default is true, as the full document in the theme test shows, so false is a real change
    // in each row.
    controller_->setBlockIpv6(false);
    Finish();
    EXPECT_FALSE(Stored().block_ipv6()) << "the switch is stored in every state";
    EXPECT_NE(settings_->Text().find(R"("block_ipv6":false)"), std::string::npos);
    if (c.restarts) {
      EXPECT_EQ(session_.calls, Strings{"reconnect"});
      // An assertion rather than an expectation, because the next line indexes the first element.
      ASSERT_EQ(session_.reconnected_with.size(), 1u);
      // The reconnect takes the settings as an argument, so it must run after the store; a
      // reconnect started earlier would carry block_ipv6 as true.
      EXPECT_FALSE(session_.reconnected_with[0].block_ipv6()) << "the new value is used";
      EXPECT_EQ(snacks_, std::vector<Snack>{kReconnectSnack});
    } else {
      EXPECT_EQ(session_.calls, Strings{}) << "no request to the host";
      EXPECT_TRUE(snacks_.empty());
    }
  }
}

// The screen closed while its change is being saved: the change is still stored, and what the
// screen would have done after the save (here, restarting the connection) is not done.
TEST_F(SettingsScreenControllerTest, AScreenClosedWhileSavingStoresTheChangeAndDoesNothingAfter) {
  Start();
  session_.status.status = State::kConnected;
  controller_->setBlockIpv6(false);
  // Destroyed between the request to save and its completion. The settings service belongs to the
  // fixture and lives on, so the save still finishes in the Finish below, but the step waiting
  // behind it belongs to the controller and is dropped.
  controller_.reset();
  Finish();
  EXPECT_FALSE(Stored().block_ipv6());
  EXPECT_NE(settings_->Text().find(R"("block_ipv6":false)"), std::string::npos);
  EXPECT_EQ(session_.calls, Strings{});
  EXPECT_TRUE(snacks_.empty());
}

TEST_F(SettingsScreenControllerTest, ConfirmedResetWhileConnectedRestoresEverything) {
  // The values given here all differ from the defaults (advanced, strict on, IPv6 blocking off,
  // autostart off, one own site), so a reset that skipped one of them would show up in the
  // comparison below.
  Start(R"({"mode":"advanced","strict_kill_switch":true,"block_ipv6":false,"auto_launch":false,)"
        R"("custom_bypass_domains":["a.example"]})");
  // Guards the setup: a file that failed to read would give the defaults, and the reset would then
  // have nothing to restore.
  ASSERT_TRUE(controller_->advanced());
  session_.status.status = State::kConnected;
  QSignalSpy asked(controller_.get(), &SettingsScreenController::resetConfirmationRequested);
  controller_->requestReset();
  EXPECT_EQ(asked.count(), 1);
  Finish();
  EXPECT_TRUE(session_.calls.empty()) << "nothing happens before the confirmation";

  controller_->answerReset(true);
  Finish();
  // Compares the whole file with the JSON of default-constructed settings, so a key added to the
  // settings later is covered without touching this test.
  EXPECT_EQ(settings_->Text(), settings::ClientSettings().ToRawJson());
  EXPECT_FALSE(controller_->advanced());
  // The default for auto_launch is true, so the reset has to switch the system's autostart back on
  // as well as store the value.
  EXPECT_EQ(autostart_.calls, std::vector<bool>{true});
  // Strict mode goes to the host before the reconnect, so the new connection starts under the
  // restored mode. The outer parentheses are needed because the preprocessor would otherwise split
  // the macro's arguments at the comma inside the braces.
  EXPECT_EQ(session_.calls, (Strings{"setStrictMode false", "reconnect"}));
  EXPECT_EQ(snacks_, (std::vector<Snack>{kResetSnack, kReconnectSnack}));
}

TEST_F(SettingsScreenControllerTest, ResetWhileDisconnectedShowsOnlyTheResetMessage) {
  Start(R"({"mode":"advanced"})");
  // Set after Start, so the start-up query is not affected and the refusal meets the reset's own
  // request. The autostart switch is made to fail too, which checks that neither failure stops the
  // reset or replaces its message.
  session_.failure =
      vuru::VuruVpnException{QStringLiteral("set_strict_mode_failed"), std::nullopt, std::nullopt};
  autostart_.failure = QStringLiteral("access denied");
  controller_->answerReset(true);
  Finish();
  EXPECT_EQ(settings_->Text(), settings::ClientSettings().ToRawJson());
  // The strict flag is sent even without a connection; what is missing compared with the connected
  // case is the reconnect and its message.
  EXPECT_EQ(session_.calls, Strings{"setStrictMode false"});
  EXPECT_EQ(snacks_, std::vector<Snack>{kResetSnack}) << "failures of the steps are ignored";
}

TEST_F(SettingsScreenControllerTest, DeclinedResetChangesNothing) {
  Start(R"({"mode":"advanced"})");
  // Connected on purpose: a reset that ignored the answer would leave a reconnect in the calls,
  // which could not happen while disconnected.
  session_.status.status = State::kConnected;
  controller_->answerReset(false);
  Finish();
  EXPECT_TRUE(controller_->advanced());
  EXPECT_TRUE(session_.calls.empty());
  EXPECT_TRUE(autostart_.calls.empty());
  EXPECT_TRUE(snacks_.empty());
}

TEST_F(SettingsScreenControllerTest, ThemeChangeWritesTheWholeDocumentOnOneLine) {
  Start();
  session_.status.status = State::kConnected;
  controller_->selectTheme(Q("dark"));
  Finish();
  // An exact comparison, so it pins the key order and the lack of spaces as well as the values.
  // Apart from theme_mode these are the defaults, which makes this the place to look them up and
  // the test to update when a key is added.
  EXPECT_EQ(settings_->Text(),
            R"({"mode":"simple","node_selection":"auto","transport_protocol":"auto",)"
            R"("strict_kill_switch":false,"app_bypass_list":[],"custom_bypass_domains":[],)"
            R"("lan_bypass":true,"game_bypass":true,"dns_provider":"secure","custom_dns":"",)"
            R"("block_ipv6":true,"auto_launch":true,"auto_connect":false,"close_to_tray":true,)"
            R"("update_channel":"vuru","theme_mode":"dark","send_crash_reports":true})");
  EXPECT_TRUE(session_.calls.empty()) << "a theme change never reconnects";
  EXPECT_EQ(controller_->themeMode(), Q("dark"));
}

TEST_F(SettingsScreenControllerTest, AdvancedModeWithABrokenListReadsAsSimple) {
  // A list key of the wrong type makes the whole file read as the defaults.
  Start(R"({"mode":"advanced","app_bypass_list":"x"})");
  // The mode in the file is valid by itself; it is lost because the fallback covers the whole
  // document and not just the broken key.
  EXPECT_FALSE(controller_->advanced());
  EXPECT_EQ(controller_->mode(), Q("simple"));
}

TEST_F(SettingsScreenControllerTest, AdvancedModeNeedsTheConfirmation) {
  Start();
  session_.status.status = State::kConnected;
  QSignalSpy asked(controller_.get(), &SettingsScreenController::advancedModeConfirmationRequested);
  // Listens to the service and not to the controller. The controller also emits its own changed
  // signal when nothing was stored, so that one could not prove that no store took place.
  QSignalSpy stored(settings_->service.get(), &settings::SettingsService::changed);
  controller_->selectMode(Q("advanced"));
  Finish();
  EXPECT_EQ(asked.count(), 1);
  EXPECT_FALSE(controller_->advanced());
  EXPECT_EQ(stored.count(), 0) << "nothing stored before the answer";

  // Created after the first Finish, so it counts what the declined answer emits and nothing from
  // the mode selection before it.
  QSignalSpy changed(controller_.get(), &SettingsScreenController::changed);
  controller_->answerAdvancedMode(false);
  Finish();
  EXPECT_FALSE(controller_->advanced());
  // A decline leaves the stored mode at simple, yet the selector in the view may already stand on
  // advanced. The signal makes it read the mode again. At least one is asked for, since the exact
  // number does not matter.
  EXPECT_GE(changed.count(), 1) << "the selector is told to show the stored mode again";
  EXPECT_EQ(stored.count(), 0);

  // Sent without another selectMode: the controller stores the mode on a yes without checking that
  // a question is pending, so asking first is up to the view.
  controller_->answerAdvancedMode(true);
  Finish();
  EXPECT_TRUE(controller_->advanced());
  EXPECT_NE(settings_->Text().find(R"("mode":"advanced")"), std::string::npos);
  controller_->selectMode(Q("simple"));
  Finish();
  EXPECT_FALSE(controller_->advanced());
  EXPECT_EQ(asked.count(), 1) << "the simple mode needs no confirmation";
  EXPECT_TRUE(session_.calls.empty()) << "a mode change never reconnects";
}

TEST_F(SettingsScreenControllerTest, StrictSwitchGoesToTheHostThenRestarts) {
  Start(R"({"mode":"advanced"})");
  session_.status.status = State::kConnected;
  // The host refuses the request, and both later checks depend on that: the stored value is not
  // rolled back, and the reconnect still follows the failed call.
  session_.failure =
      vuru::VuruVpnException{QStringLiteral("set_strict_mode_failed"), std::nullopt, std::nullopt};
  controller_->setStrictKillSwitch(true);
  Finish();
  EXPECT_TRUE(Stored().strict_kill_switch()) << "a refusal keeps the user's choice";
  EXPECT_EQ(session_.calls, (Strings{"setStrictMode true", "reconnect"}));
}

TEST_F(SettingsScreenControllerTest, AutoConnectGoesToTheHostWithoutRestart) {
  Start();
  session_.status.status = State::kConnected;
  // Off by default, so this is a change. The host keeps its own copy of this flag and is told
  // about it, but the tunnel does not depend on it, hence no reconnect although a connection is
  // up.
  controller_->setAutoConnect(true);
  Finish();
  EXPECT_TRUE(Stored().auto_connect());
  EXPECT_EQ(session_.calls, Strings{"setAutoConnect true"});
  EXPECT_TRUE(snacks_.empty());
}

TEST_F(SettingsScreenControllerTest, AutostartSwitchKeepsTheStoredValueWhenTheSystemRefuses) {
  Start();
  autostart_.failure = QStringLiteral("access denied");
  controller_->setAutoLaunch(false);
  Finish();
  EXPECT_EQ(autostart_.calls, std::vector<bool>{false});
  // The switch was asked once and failed, and the stored value still follows the user. The setting
  // can therefore differ from the system's actual autostart state.
  EXPECT_FALSE(Stored().auto_launch());
  EXPECT_TRUE(session_.calls.empty());
}

TEST_F(SettingsScreenControllerTest, HostStrictModeIsCopiedIntoTheSettingsAtStart) {
  // Has to be set before Start, because the controller asks for the host's mode once, at
  // construction, and Start already lets the host answer.
  session_.host_strict = true;
  Start();
  // The default is false and no file was given, so true can have come from the host alone.
  EXPECT_TRUE(Stored().strict_kill_switch());
  EXPECT_NE(settings_->Text().find(R"("strict_kill_switch":true)"), std::string::npos);
  EXPECT_TRUE(session_.calls.empty()) << "no reconnect and nothing sent back";

  // An unanswered query leaves the stored value alone.
  session_ = ScriptedSettingsSession();
  // The fresh session has no strict mode scripted. The file says true, unlike the default, so the
  // check below would notice if a missing answer were taken as false.
  Start(R"({"strict_kill_switch":true})");
  EXPECT_TRUE(Stored().strict_kill_switch());
}

TEST_F(SettingsScreenControllerTest, OwnSitesAreTrimmedKeptInCaseAndAppliedWhenChanged) {
  // The helper is static and works on the list it is given, so the dialog can edit a copy and
  // nothing is stored until saveCustomDomains.
  QStringList list = SettingsScreenController::addCustomDomain({}, Q("  site.example  "));
  EXPECT_EQ(list, QStringList{Q("site.example")});
  EXPECT_EQ(SettingsScreenController::addCustomDomain(list, Q("site.example")), list);
  EXPECT_EQ(SettingsScreenController::addCustomDomain(list, Q("   ")), list);
  // Comparison is exact, so a name that differs in case alone counts as new and is appended at the
  // end with its spelling kept.
  EXPECT_EQ(SettingsScreenController::addCustomDomain(list, Q("Site.Example")),
            (QStringList{Q("site.example"), Q("Site.Example")}));

  Start(R"({"custom_bypass_domains":["a.example"]})");
  session_.status.status = State::kConnected;
  // The same list as the stored one, which is what pressing the dialog's button without an edit
  // sends; it must not cost the user a reconnect.
  controller_->saveCustomDomains({Q("a.example")});
  Finish();
  EXPECT_TRUE(session_.calls.empty()) << "an equal list changes nothing";
  // An empty list is a real answer here and clears the sites, unlike the empty string in
  // chooseUpdateChannel, which means the dialog was dismissed.
  controller_->saveCustomDomains({});
  Finish();
  EXPECT_TRUE(Stored().custom_bypass_domains().empty());
  EXPECT_EQ(session_.calls, Strings{"reconnect"});
}

// The subtitle gives the count and at most the first two names. Two sites are listed in full; with
// three the count says 3, the third name is left out and dots follow.
TEST_F(SettingsScreenControllerTest, OwnSitesSubtitle) {
  struct Case {
    const char* file;
    const char* subtitle;
  };
  const Case cases[] = {
      {R"({})", "Нет добавленных сайтов (действуют встроенные правила)"},
      {R"({"custom_bypass_domains":["a.ru","b.ru"]})", "2 исключений: a.ru, b.ru"},
      {R"({"custom_bypass_domains":["a.ru","b.ru","c.ru"]})", "3 исключений: a.ru, b.ru..."},
  };
  for (const Case& c : cases) {
    Start(c.file);
    EXPECT_EQ(controller_->customDomainsSubtitle(), Q(c.subtitle));
  }
}

TEST_F(SettingsScreenControllerTest, UpdateChannelIsStoredOnlyWhenChosenAndDifferent) {
  Start();
  QSignalSpy opened(controller_.get(), &SettingsScreenController::updateChannelDialogRequested);
  controller_->openUpdateChannelDialog();
  ASSERT_EQ(opened.count(), 1);
  // First emission, first argument: the signal carries the stored channel, which is vuru by
  // default, so the dialog can mark it without asking back.
  EXPECT_EQ(opened.at(0).at(0).toString(), Q("vuru"));
  session_.status.status = State::kConnected;
  QSignalSpy stored(settings_->service.get(), &settings::SettingsService::changed);
  // Neither answer may store anything: the empty one means the dialog was dismissed, the next
  // repeats the stored channel.
  controller_->chooseUpdateChannel(QString());
  controller_->chooseUpdateChannel(Q("vuru"));
  Finish();
  EXPECT_EQ(stored.count(), 0);
  controller_->chooseUpdateChannel(Q("stable"));
  Finish();
  EXPECT_EQ(Stored().update_channel(), "stable");
  EXPECT_EQ(controller_->updateChannelSubtitle(), Q("Стабильный (только проверенные релизы)"));
  // A connection is up here, so the empty list shows that the channel has no bearing on the
  // tunnel.
  EXPECT_TRUE(session_.calls.empty());
}

TEST_F(SettingsScreenControllerTest, AfterTheScreenIsGoneActionsFinishWithoutMessages) {
  Start();
  session_.status.status = State::kConnected;
  // Hiding the screen is not the same as destroying the controller, as in the closed-while-saving
  // test: the reconnect still goes out and just the message is held back.
  controller_->setShown(false);
  controller_->setLanBypass(false);
  Finish();
  EXPECT_FALSE(Stored().lan_bypass());
  EXPECT_EQ(session_.calls, Strings{"reconnect"});
  EXPECT_TRUE(snacks_.empty());

  // Shown again, the screen speaks again.
  controller_->setShown(true);
  // The value was stored as false above, so going back to true is a change again and leads to a
  // second reconnect, this time with its message.
  controller_->setLanBypass(true);
  Finish();
  EXPECT_EQ(snacks_, std::vector<Snack>{kReconnectSnack});
}

// Start gives no update check, so the controller is built here. The fake check keeps the callback
// instead of calling it, which holds a check open for as long as the test needs.
TEST_F(SettingsScreenControllerTest, UpdateCheckRunsOnceAtATime) {
  std::vector<std::function<void(UpdateCheckOutcome)>> checks;
  settings_ = std::make_unique<TestSettingsFile>();
  controller_ = std::make_unique<SettingsScreenController>(SettingsScreenController::Options{
      .settings = settings_->service.get(),
      .version = QStringLiteral("2.4.1"),
      .checkForUpdates = [&](auto done) { checks.push_back(std::move(done)); },
  });
  QObject::connect(controller_.get(), &SettingsScreenController::snack,
                   [this](const QString& text, const QString& key, int ms) {
                     snacks_.push_back({text, key, ms});
                   });
  controller_->checkForUpdate();
  // Ignored because the first check has not reported back yet; checks would otherwise hold two
  // callbacks.
  controller_->checkForUpdate();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(controller_->checkingUpdate());
  // No install function is given, so the find is announced as a plain message for 8000 ms with an
  // empty key, without an action.
  checks[0]({.kind = UpdateCheckOutcome::Kind::kAvailable, .version = QStringLiteral("2.5.0")});
  EXPECT_FALSE(controller_->checkingUpdate());
  EXPECT_EQ(snacks_, (std::vector<Snack>{{Q("Доступно обновление: v2.5.0"), QString(), 8000}}));
  // The outcome above cleared the running flag, so this press starts a new check. A flag left set
  // after any outcome would block the button for good.
  controller_->checkForUpdate();
  ASSERT_EQ(checks.size(), 2u);
  checks[1]({.kind = UpdateCheckOutcome::Kind::kFailed});
  EXPECT_EQ(snacks_.back().text, Q("Не удалось проверить обновления"));
}

// An update found with a way to install it is offered with the notice's action, which starts it
// once; a screen no longer shown offers nothing.
TEST_F(SettingsScreenControllerTest, AnUpdateFoundIsOfferedAndItsActionStartsItOnce) {
  std::vector<std::function<void(UpdateCheckOutcome)>> checks;
  settings_ = std::make_unique<TestSettingsFile>();
  controller_ = std::make_unique<SettingsScreenController>(SettingsScreenController::Options{
      .settings = settings_->service.get(),
      .checkForUpdates = [&](auto done) { checks.push_back(std::move(done)); },
  });
  QObject::connect(controller_.get(), &SettingsScreenController::snack,
                   [this](const QString& text, const QString& key, int ms) {
                     snacks_.push_back({text, key, ms});
                   });
  QStringList offers;
  QObject::connect(controller_.get(), &SettingsScreenController::updateOffered,
                   [&](const QString& text) { offers << text; });
  int installs = 0;
  controller_->checkForUpdate();
  ASSERT_EQ(checks.size(), 1u);
  // With an install function the same find goes out through updateOffered, and no snack appears
  // beside it.
  checks[0]({.kind = UpdateCheckOutcome::Kind::kAvailable,
             .version = QStringLiteral("2.5.0"),
             .install = [&] { ++installs; }});
  EXPECT_EQ(offers, QStringList{Q("Доступно обновление: v2.5.0")});
  EXPECT_TRUE(snacks_.empty());
  controller_->installOfferedUpdate();
  // The first call used up the offer, so a second press of the action finds nothing to start and
  // the counter stays at 1.
  controller_->installOfferedUpdate();
  EXPECT_EQ(installs, 1);

  controller_->checkForUpdate();
  // Hidden while the second check is still running, so its result arrives at a screen nobody sees.
  controller_->setShown(false);
  checks[1]({.kind = UpdateCheckOutcome::Kind::kAvailable,
             .version = QStringLiteral("2.5.1"),
             .install = [&] { ++installs; }});
  EXPECT_EQ(offers.size(), 1);
  // The hidden find was not kept for later either: had its function been stored, this call would
  // raise the counter to 2.
  controller_->installOfferedUpdate();
  EXPECT_EQ(installs, 1);
}

TEST_F(SettingsScreenControllerTest, FooterAndVersionTexts) {
  settings_ = std::make_unique<TestSettingsFile>();
  // A local controller without session or autostart, both of which are optional. It is destroyed
  // at the end of the test body, before the fixture's settings it points to.
  SettingsScreenController with_build({.settings = settings_->service.get(),
                                       .version = QStringLiteral("2.4.1"),
                                       .buildNumber = QStringLiteral("118")});
  EXPECT_EQ(with_build.footerText(), Q("Vantora 2.4.1 (сборка 118)"));
  EXPECT_EQ(with_build.versionText(), Q("Версия 2.4.1"));
  SettingsScreenController without(
      {.settings = settings_->service.get(), .version = QStringLiteral("2.4.1")});
  // With an empty build number the whole bracketed part is dropped, not shown with a blank.
  EXPECT_EQ(without.footerText(), Q("Vantora 2.4.1"));
}

TEST_F(SettingsScreenControllerTest, TestReportEntryFollowsReportsAndChannelAndTellsTheOutcome) {
  struct Case {
    const char* file;
    bool shown;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"send_crash_reports":false})", false},
      {R"({"update_channel":"stable"})", false},
  };
  for (const Case& c : cases) {
    // Start passes no sendTestReport function, and the first row still expects the entry to be
    // shown: it depends on the two stored settings, crash reports on and the default channel, and
    // not on the callback.
    Start(c.file);
    EXPECT_EQ(controller_->testReportShown(), c.shown) << c.file;
  }
  std::vector<std::function<void(bool)>> sends;
  settings_ = std::make_unique<TestSettingsFile>();
  controller_ = std::make_unique<SettingsScreenController>(SettingsScreenController::Options{
      .settings = settings_->service.get(),
      .sendTestReport = [&](auto done) { sends.push_back(std::move(done)); },
  });
  snacks_.clear();
  QObject::connect(controller_.get(), &SettingsScreenController::snack,
                   [this](const QString& text, const QString& key, int ms) {
                     snacks_.push_back({text, key, ms});
                   });
  controller_->sendTestReport();
  controller_->sendTestReport();
  ASSERT_EQ(sends.size(), 2u) << "no guard: each press sends its own event";
  // Each callback reports for its own send, so two presses give two messages in the order the
  // answers arrive.
  sends[0](true);
  sends[1](false);
  EXPECT_EQ(snacks_, (std::vector<Snack>{{Q(kSnackTestReportSent), QString(), 2000},
                                         {Q(kSnackTestReportFailed), QString(), 2000}}));
}

// The report entry: the shell's destination hands the report to its caller (after bringing the
// support destination forward) in the simple mode only; in the advanced mode, and on the page
// pushed from the connection options, which has no caller, it pushes the feedback page.
TEST_F(SettingsScreenControllerTest, TheReportEntryGoesToTheCallerOnlyWhereItIsGiven) {
  // One row per place the screen appears in and mode; done lists the callbacks expected to run, in
  // order.
  struct Case {
    const char* name;
    bool embedded;
    bool caller;
    const char* mode;
    Strings done;
  };
  const Case cases[] = {
      {"destination, simple", true, true, "simple", {"support", "caller"}},
      {"destination, advanced", true, true, "advanced", {"feedback page"}},
      {"page, simple", false, false, "simple", {"feedback page"}},
      {"page, advanced", false, false, "advanced", {"feedback page"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = std::make_unique<TestSettingsFile>(std::string(R"({"mode":")") + c.mode + "\"}");
    Strings done;
    // Makes a callback that appends its label to done. It holds done by reference, which works
    // because done is declared before the screen in the same loop pass and so outlives it.
    auto record = [&done](const char* what) { return [&done, what] { done.push_back(what); }; };
    SettingsScreenController screen({
        .settings = settings_->service.get(),
        .embedded = c.embedded,
        .onReportProblem = c.caller ? record("caller") : std::function<void()>(),
        .reportThroughCallerInSimpleModeOnly = c.embedded,
        .openSupport = record("support"),
        .openFeedbackPage = record("feedback page"),
    });
    // openSupport is supplied in all four rows but shows up in the first one alone, which checks
    // that it runs together with the caller's handler and not before the feedback page.
    screen.reportProblem();
    EXPECT_EQ(done, c.done);
  }
}

}  // namespace
}  // namespace vantora::ui::settings_screen
