#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QSignalSpy>
#include <stdexcept>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/registry/registry.h"
#include "testing/support/scoped_env.h"
#include "ui/autostart/autostart_manager.h"
#include "ui/home/home_screen_controller.h"
#include "ui/home/home_test_support.h"
#include "ui/settings/settings_service.h"
#include "ui/settings_screen/settings_page_launcher.h"
#include "ui/settings_screen/settings_screen_controller.h"
#include "ui/console_screen/diagnostics_route.h"
#include "ui/shell/app.h"
#include "ui/startup/vantora_app.h"
#include "ui/support/domain_fallback.h"
#include "ui/support_screen/feedback_screen_controller.h"
#include "ui/support_screen/support_page.h"
#include "ui/support_screen/telegram_login_flow.h"
#include "ui/testing/debug_capture.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/quick_find.h"
#include "ui/theme/theme_controller.h"
#include "ui/tray/tray_controller.h"
#include "ui/tray/tray_test_support.h"

namespace vantora::ui::startup {
namespace {

// The page shown over the shell: the top route's; empty while none is open.
QUrl TopPage(const shell::App& app) {
  const QStringList pages = app.routePages();
  return pages.isEmpty() ? QUrl() : QUrl(pages.last());
}

using home::testing::ScriptedSessionClient;
using tray::testing::RecordingTrayPlatform;

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Basic")); }

  // Shows the root view of `root` in `view`; the shell item, or null when the view did not load.
  static QQuickItem* ShowShell(VantoraApp& root, QQuickView& view) {
    root.app()->Install(view.engine());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(shell::App::RootView());
    if (view.status() != QQuickView::Ready) {
      ADD_FAILURE() << view.errors().value(0).toString().toStdString();
      return nullptr;
    }
    view.resize(1280, 720);
    view.show();
    return ui::testing::FindItem(view.rootObject(), "application-shell");
  }

  // The pieces the tests watch; the app owns them once started.
  StartupHooks Hooks() {
    StartupHooks hooks;
    hooks.createSessionClient = [this]() -> std::unique_ptr<home::HomeSessionClient> {
      ++clients_made_;
      if (client_fails_) throw std::runtime_error("no core program");
      auto client = std::make_unique<ScriptedSessionClient>();
      client_ = client.get();
      return client;
    };
    hooks.createTrayPlatform = [this](shell::App*) -> std::unique_ptr<tray::TrayPlatform> {
      if (tray_fails_) throw std::runtime_error("no notification area");
      auto platform = std::make_unique<RecordingTrayPlatform>();
      platform_ = platform.get();
      return platform;
    };
    return hooks;
  }
  std::optional<platform::RegValue> UserValue(const char* key, const char* name) {
    auto opened = platform::OpenKey(platform::Hive::kCurrentUser, key);
    if (!opened) return std::nullopt;
    auto value = platform::QueryValue(*opened, name);
    if (!value) return std::nullopt;
    return *value;
  }

  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  vantora::testing::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  ScriptedSessionClient* client_ = nullptr;
  RecordingTrayPlatform* platform_ = nullptr;
  int clients_made_ = 0;
  bool client_fails_ = false;
  bool tray_fails_ = false;
};

TEST_F(StartupTest, FirstStartOnAnEmptyHiveSwitchesAutostartOn) {
  auto root = VantoraApp::Start({}, Hooks());
  ASSERT_NE(root->tray(), nullptr);
  EXPECT_TRUE(root->tray()->autostartEnabled());
  auto self = platform::SelfExecutablePath();
  ASSERT_TRUE(self);
  auto run = UserValue(autostart::kRunKey, "Vantora");
  ASSERT_TRUE(run);
  EXPECT_EQ(*run->AsString(), "\"" + self->string() + "\" --minimized");
  auto marker = UserValue(autostart::kClientKey, "AutostartConfigured");
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker->AsDword(), 1u);
  // The tray shows the state and keeps the window on close.
  EXPECT_EQ(platform_->icon, "assets/icons/tray_disconnected.ico");
  EXPECT_TRUE(platform_->prevent_close);
  // The settings file was created on the default path and is in use.
  ASSERT_NE(root->settingsService(), nullptr);
  EXPECT_TRUE(root->app()->themeToggleEnabled());
  EXPECT_EQ(QLocale().name(), "en_US");
}

TEST_F(StartupTest, ThrowingSettingsLeaveTheSystemThemeAndNoToggle) {
  ui::testing::DebugCapture debug;
  StartupHooks hooks = Hooks();
  hooks.createSettings = []() -> std::unique_ptr<settings::SettingsService> {
    throw std::runtime_error("disk on fire");
  };
  auto root = VantoraApp::Start({}, hooks);
  EXPECT_EQ(debug.StartingWith("SettingsService initialization failed: "),
            QStringList{"SettingsService initialization failed: disk on fire"});
  EXPECT_EQ(root->settingsService(), nullptr);
  EXPECT_FALSE(root->app()->themeToggleEnabled());
  EXPECT_EQ(root->app()->settings()->settings().theme_mode(), "system");
  // The rest starts: the tray and the home.
  EXPECT_NE(root->tray(), nullptr);
  EXPECT_NE(root->home(), nullptr);
  // Nothing is written where the settings could not be made.
  root->app()->settings()->SetThemeMode("dark").waitForFinished();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Vantora" / "client_settings.json"));
}

TEST_F(StartupTest, AnUnreadableSettingsFileGivesTheDefaults) {
  // A folder where the file should be: the read fails with something other than "missing".
  std::filesystem::create_directories(dir_ / "Vantora" / "client_settings.json");
  ui::testing::DebugCapture debug;
  auto root = VantoraApp::Start({}, Hooks());
  EXPECT_EQ(debug.StartingWith("SettingsService.load error: ").size(), 1);
  ASSERT_NE(root->settingsService(), nullptr);
  EXPECT_TRUE(root->settingsService()->isLoaded());
  EXPECT_EQ(root->settingsService()->settings(), settings::ClientSettings());
  EXPECT_TRUE(root->app()->themeToggleEnabled());
}

TEST_F(StartupTest, AMissingClientLeavesNoTrayAndTheHomeMakesItsOwn) {
  ui::testing::DebugCapture debug;
  StartupHooks hooks = Hooks();
  auto create = hooks.createSessionClient;
  bool first = true;
  hooks.createSessionClient = [&first, create]() -> std::unique_ptr<home::HomeSessionClient> {
    if (std::exchange(first, false)) throw std::runtime_error("host unreachable");
    return create();
  };
  auto root = VantoraApp::Start({}, hooks);
  EXPECT_EQ(debug.StartingWith("Tray initialization failed: "),
            QStringList{"Tray initialization failed: host unreachable"});
  EXPECT_EQ(root->tray(), nullptr);
  EXPECT_EQ(platform_, nullptr);
  ASSERT_NE(root->home(), nullptr);
  EXPECT_EQ(root->sessionClient(), client_);
}

// A desktop without a notification area, or a client that cannot be made, skips the tray and
// nothing else: the first start still switches autostart on.
TEST_F(StartupTest, AFailingTrayKeepsTheClientForTheHome) {
  tray_fails_ = true;
  ui::testing::DebugCapture debug;
  auto root = VantoraApp::Start({}, Hooks());
  EXPECT_EQ(debug.StartingWith("Tray initialization failed: "),
            QStringList{"Tray initialization failed: no notification area"});
  EXPECT_EQ(root->tray(), nullptr);
  EXPECT_EQ(clients_made_, 1);
  EXPECT_EQ(root->sessionClient(), client_);
  EXPECT_NE(root->home(), nullptr);
  auto self = platform::SelfExecutablePath();
  ASSERT_TRUE(self);
  auto run = UserValue(autostart::kRunKey, "Vantora");
  ASSERT_TRUE(run) << "the first start without a tray wrote no autostart entry";
  EXPECT_EQ(*run->AsString(), "\"" + self->string() + "\" --minimized");
  EXPECT_TRUE(UserValue(autostart::kClientKey, "AutostartConfigured"));
}

TEST_F(StartupTest, AMissingClientStillSwitchesAutostartOnAtTheFirstStart) {
  client_fails_ = true;
  auto root = VantoraApp::Start({}, Hooks());
  EXPECT_EQ(root->tray(), nullptr);
  EXPECT_TRUE(UserValue(autostart::kRunKey, "Vantora"));
  EXPECT_TRUE(UserValue(autostart::kClientKey, "AutostartConfigured"));
}

// A subscription link the user copied before the start is offered by the home at once.
TEST_F(StartupTest, ALinkOnTheClipboardAtTheStartIsOffered) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  ASSERT_NE(clipboard, nullptr);
  clipboard->setText(QStringLiteral("https://sub.vantora.app/sub/copied"));
  auto root = VantoraApp::Start({}, Hooks());
  clipboard->clear();
  ASSERT_NE(root->home(), nullptr);
  EXPECT_EQ(root->home()->view().cardSaveLabel, QString::fromUtf8("Вставить и сохранить"));
}

// The root view shows the shell with the home screen as its connection page.
TEST_F(StartupTest, TheShellShowsTheHomeScreen) {
  qputenv("VANTORA_FONT_DIR", QByteArray(VANTORA_TEST_BINARY_DIR) + "/window/fonts");
  auto root = VantoraApp::Start({"--app-version=1.0"}, Hooks());
  ASSERT_NE(root->home(), nullptr);
  QQuickView view;
  QQuickItem* shell = ShowShell(*root, view);
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(
      ui::testing::WaitUntil([&] { return ui::testing::FindItem(shell, "vuru-home") != nullptr; }));
  EXPECT_EQ(ui::testing::FindItem(shell, "vuru-home")->property("controller").value<QObject*>(),
            root->home());
  QQuickItem* toggle = ui::testing::FindItem(shell, "vuru-theme-toggle");
  ASSERT_NE(toggle, nullptr);
  EXPECT_TRUE(toggle->isVisible());
}

// The shell's settings destination shows the settings screen over the start-up's controller,
// embedded in the shell.
TEST_F(StartupTest, TheSettingsDestinationShowsTheSettingsScreen) {
  qputenv("VANTORA_FONT_DIR", QByteArray(VANTORA_TEST_BINARY_DIR) + "/window/fonts");
  auto root = VantoraApp::Start({"--app-version=1.0"}, Hooks());
  ASSERT_NE(root->settingsScreen(), nullptr);
  EXPECT_TRUE(root->settingsScreen()->embedded());
  // The about card's line names the release's version, as the version resolver gives it, whatever
  // the window program passes.
  EXPECT_EQ(root->settingsScreen()->versionText(), QString::fromUtf8("Версия " VANTORA_APP_VERSION));
  QQuickView view;
  QQuickItem* shell = ShowShell(*root, view);
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(
      ui::testing::WaitUntil([&] { return ui::testing::FindItem(shell, "vuru-home") != nullptr; }));
  QMetaObject::invokeMethod(shell, "select", Q_ARG(int, 3));
  ASSERT_TRUE(ui::testing::WaitUntil(
      [&] { return ui::testing::FindItem(shell, "settings-screen") != nullptr; }));
  EXPECT_EQ(ui::testing::FindItem(shell, "settings-placeholder"), nullptr);
  EXPECT_EQ(shell->property("selectedIndex").toInt(), 3);
}

// The home's support link and the settings screen's report entry bring the support destination
// forward, the second with its embedded feedback screen, whose way back shows the support
// entries; the home's messenger login opens its sheet over the window.
TEST_F(StartupTest, TheReportEntryAndTheLoginReachTheSupportScreens) {
  qputenv("VANTORA_FONT_DIR", QByteArray(VANTORA_TEST_BINARY_DIR) + "/window/fonts");
  // The backend is out of reach: its names have no address here.
  for (const QString& domain : {support::DomainFallbackManager::primaryDomain(),
                                support::DomainFallbackManager::secondaryDomain()}) {
    ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer(domain.toStdString(), {}));
  }
  auto root = VantoraApp::Start({"--app-version=1.0"}, Hooks());
  ASSERT_NE(root->supportPage(), nullptr);
  QQuickView view;
  QQuickItem* shell = ShowShell(*root, view);
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(
      ui::testing::WaitUntil([&] { return ui::testing::FindItem(shell, "vuru-home") != nullptr; }));

  // The home offers its support link with a problem; the link selects the support destination,
  // which shows its entries.
  client_->Publish(home::testing::StatusOf(vuru::VuruConnectionStatus::kError));
  QQuickItem* link = nullptr;
  ASSERT_TRUE(ui::testing::WaitUntil([&] {
    link = ui::testing::FindItem(shell, "vuru-support-link");
    return link != nullptr && link->isVisible();
  }));
  QMetaObject::invokeMethod(link, "clicked");
  ASSERT_TRUE(ui::testing::WaitUntil([&] {
    return shell->property("selectedIndex").toInt() == 2 &&
           ui::testing::FindItem(shell, "vuru-save-support-report-button") != nullptr;
  }));

  root->home()->requestTelegramLogin();
  ASSERT_TRUE(ui::testing::WaitUntil([&] {
    return ui::testing::FindItem(view.contentItem(), "telegram-login-dialog") != nullptr;
  }));
  ASSERT_NE(root->telegramLogin()->flow(), nullptr);
  root->telegramLogin()->flow()->close();
  EXPECT_EQ(root->telegramLogin()->flow(), nullptr);
  // A sheet that cannot be made ends the login and says so on the home's subscription card.
  root->home()->requestTelegramLogin();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return root->telegramLogin()->flow() != nullptr; }));
  root->telegramLogin()->sheetFailed(QStringLiteral("sheet broken"));
  EXPECT_EQ(root->telegramLogin()->flow(), nullptr);
  EXPECT_EQ(root->home()->view().subscriptionError.toStdString(), "Ошибка входа: sheet broken");

  QMetaObject::invokeMethod(shell, "select", Q_ARG(int, 3));
  ASSERT_TRUE(ui::testing::WaitUntil(
      [&] { return ui::testing::FindItem(shell, "settings-screen") != nullptr; }));
  root->settingsScreen()->reportProblem();
  ASSERT_TRUE(ui::testing::WaitUntil([&] {
    return shell->property("selectedIndex").toInt() == 2 &&
           ui::testing::FindItem(shell, "feedback-embedded") != nullptr;
  }));
  root->feedbackScreen()->close();
  ASSERT_TRUE(ui::testing::WaitUntil([&] {
    return ui::testing::FindItem(shell, "feedback-embedded") == nullptr &&
           ui::testing::FindItem(shell, "vuru-save-support-report-button") != nullptr;
  }));
}

// In the advanced mode the home's connection options push the settings page, a screen of its
// own and not the shell's destination; the report entry, on that page and on the destination,
// pushes the feedback page; each page's way back shows the one below it.
TEST_F(StartupTest, TheAdvancedModePushesTheSettingsPageAndTheFeedbackPage) {
  qputenv("VANTORA_FONT_DIR", QByteArray(VANTORA_TEST_BINARY_DIR) + "/window/fonts");
  auto root = VantoraApp::Start({"--app-version=1.0"}, Hooks());
  ASSERT_NE(root->settingsPage(), nullptr);
  root->settingsService()->SetClientMode(settings::ClientMode::kAdvanced).waitForFinished();
  QQuickView view;
  QQuickItem* shell = ShowShell(*root, view);
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(
      ui::testing::WaitUntil([&] { return ui::testing::FindItem(shell, "vuru-home") != nullptr; }));
  EXPECT_EQ(root->settingsPage()->controller(), nullptr) << "made when the page first opens";

  QMetaObject::invokeMethod(ui::testing::FindItem(shell, "vuru-home"), "openSettings");
  EXPECT_EQ(TopPage(*root->app()), VantoraApp::SettingsPageSource());
  settings_screen::SettingsScreenController* page = root->settingsPage()->controller();
  ASSERT_NE(page, nullptr);
  EXPECT_NE(page, root->settingsScreen());
  EXPECT_FALSE(page->embedded());
  QQuickItem* bar = nullptr;
  ASSERT_TRUE(ui::testing::WaitUntil([&] {
    bar = ui::testing::FindItem(view.contentItem(), "settings-app-bar");
    return bar != nullptr && bar->isVisible();
  }));
  EXPECT_EQ(shell->property("selectedIndex").toInt(), 0) << "the destination stays unselected";

  page->reportProblem();
  EXPECT_EQ(TopPage(*root->app()), VantoraApp::FeedbackPageSource());
  ASSERT_TRUE(ui::testing::WaitUntil(
      [&] { return ui::testing::FindItem(view.contentItem(), "feedback-page") != nullptr; }));
  root->feedbackPage()->close();
  EXPECT_EQ(TopPage(*root->app()), VantoraApp::SettingsPageSource());
  QQuickItem* back = nullptr;
  ASSERT_TRUE(ui::testing::WaitUntil([&] {
    back = ui::testing::FindItem(view.contentItem(), "settings-back-button");
    return back != nullptr && back->isVisible();
  }));
  QMetaObject::invokeMethod(back, "clicked");
  EXPECT_TRUE(TopPage(*root->app()).isEmpty());

  // The destination's entry does the same in this mode: no support destination.
  root->settingsScreen()->reportProblem();
  EXPECT_EQ(TopPage(*root->app()), VantoraApp::FeedbackPageSource());
  EXPECT_NE(shell->property("selectedIndex").toInt(), 2);
  root->feedbackPage()->close();
  EXPECT_TRUE(TopPage(*root->app()).isEmpty());
}

TEST_F(StartupTest, TheDiagnosticsEntryOpensTheConsoleGateOverTheShell) {
  qputenv("VANTORA_FONT_DIR", QByteArray(VANTORA_TEST_BINARY_DIR) + "/window/fonts");
  auto root = VantoraApp::Start({"--app-version=1.0"}, Hooks());
  ASSERT_NE(root->supportPage(), nullptr);
  ASSERT_NE(root->settingsScreen(), nullptr);
  // The support page offers the console in the advanced mode only, following the settings.
  ASSERT_NE(root->settingsService(), nullptr);
  EXPECT_FALSE(root->supportPage()->diagnosticsAvailable());
  QSignalSpy offered(root->supportPage(), &support_screen::SupportPageController::changed);
  root->settingsService()->SetClientMode(settings::ClientMode::kAdvanced).waitForFinished();
  EXPECT_GE(offered.count(), 1);
  EXPECT_TRUE(root->supportPage()->diagnosticsAvailable());
  EXPECT_TRUE(root->settingsScreen()->diagnosticsEnabled());
  QQuickView view;
  ASSERT_NE(ShowShell(*root, view), nullptr);

  // Each opening has a gate of its own; here no core program lies beside the test, so the gate
  // stays blocked with its retry.
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    root->supportPage()->openDiagnostics();
    EXPECT_EQ(TopPage(*root->app()), VantoraApp::DiagnosticsSource());
    ASSERT_NE(root->diagnostics()->gate(), nullptr);
    ASSERT_TRUE(ui::testing::WaitUntil([&] {
      return ui::testing::FindItem(view.contentItem(), "diagnostics-gate-retry-button") != nullptr &&
             !root->diagnostics()->gate()->busy();
    }));
    EXPECT_EQ(root->diagnostics()->gate()->console(), nullptr);
    QMetaObject::invokeMethod(
        ui::testing::FindItem(view.contentItem(), "diagnostics-gate-back-button"), "clicked");
    EXPECT_TRUE(TopPage(*root->app()).isEmpty());
    EXPECT_EQ(root->diagnostics()->gate(), nullptr);
    // The page goes out with its transition; the next opening's controls are the only ones.
    ASSERT_TRUE(ui::testing::WaitUntil([&] {
      return ui::testing::FindItem(view.contentItem(), "diagnostics-gate") == nullptr;
    }));
  }
}

// Without an update controller the settings screen's check asks the plain update client; with
// the backend out of reach it finds no update and says the version is the latest.
TEST_F(StartupTest, WithoutAnUpdateControllerTheSettingsCheckAsksThePlainClient) {
  for (const QString& domain : {support::DomainFallbackManager::primaryDomain(),
                                support::DomainFallbackManager::secondaryDomain()}) {
    ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer(domain.toStdString(), {}));
  }
  auto root = VantoraApp::Start({"--app-version=1.0"}, Hooks());
  ASSERT_NE(root->settingsScreen(), nullptr);
  QSignalSpy snacks(root->settingsScreen(), &settings_screen::SettingsScreenController::snack);
  root->settingsScreen()->checkForUpdate();
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return snacks.count() > 0; }, 60000));
  EXPECT_EQ(snacks.at(0).at(0).toString(), QString::fromUtf8(settings_screen::kSnackUpToDate));
}

TEST_F(StartupTest, WithoutSettingsTheShellHasNoThemeToggle) {
  StartupHooks hooks = Hooks();
  hooks.createSettings = []() -> std::unique_ptr<settings::SettingsService> {
    throw std::runtime_error("unusable");
  };
  auto root = VantoraApp::Start({"--app-version=1.0"}, hooks);
  QQuickView view;
  ASSERT_NE(ShowShell(*root, view), nullptr);
  std::vector<QQuickItem*> toggles = ui::testing::FindItems(view.rootObject(), "vuru-theme-toggle");
  ASSERT_FALSE(toggles.empty());
  for (QQuickItem* toggle : toggles) {
    EXPECT_FALSE(toggle->isVisible());
  }
}

}  // namespace
}  // namespace vantora::ui::startup
