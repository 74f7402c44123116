// The UI's start-up and its root application: the settings, the session client, the tray with
// the first-run autostart, then the shell whose connection page is the desktop home screen. A
// piece that fails is written to the debug output and the UI starts without it.
#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

class QQmlEngine;
class QWindow;

namespace vantora::ui::autostart {
class AutostartManager;
class RegistryStore;
}  // namespace vantora::ui::autostart
namespace vantora::ui::console {
class DiagnosticsRoute;
class StrictModeService;
}  // namespace vantora::ui::console
namespace vantora::ui::home {
class HomeScreenController;
class HomeSessionClient;
}  // namespace vantora::ui::home
namespace vantora::ui::settings {
class SettingsService;
}
namespace vantora::ui::settings_screen {
class AutostartSwitch;
class SettingsPageLauncher;
class SettingsScreenController;
class SettingsSessionClient;
}  // namespace vantora::ui::settings_screen
namespace vantora::ui::shell {
class App;
}
namespace vantora::ui::support_screen {
class FeedbackScreenController;
class SupportPageController;
class TelegramLoginLauncher;
}  // namespace vantora::ui::support_screen
namespace vantora::ui::update {
class WindowsUpdateBannerModel;
class WindowsUpdateController;
}  // namespace vantora::ui::update
namespace vantora::ui::tray {
class DefaultTrayPlatform;
class TrayController;
class TrayPlatform;
}  // namespace vantora::ui::tray

namespace vantora::ui::startup {

// How each piece is made. A factory may throw; its failure is the piece's failure.
struct StartupHooks {
  // None: the service on the default settings file, loaded.
  std::function<std::unique_ptr<settings::SettingsService>()> createSettings;
  // None: the window program's client over vantora-core. A null result: no session client
  // (then no tray, and no home screen unless a second try gives one).
  std::function<std::unique_ptr<home::HomeSessionClient>()> createSessionClient;
  // None: autostart on the current user's registry for the running program.
  std::function<std::unique_ptr<autostart::AutostartManager>()> createAutostart;
  // None: Qt's system tray; it fails where the desktop has no notification area.
  std::function<std::unique_ptr<tray::TrayPlatform>(shell::App* app)> createTrayPlatform;
  // None: no update checks (the window program gives the one over the signed manifest). Its
  // card shows first on the home screen.
  std::function<std::unique_ptr<update::WindowsUpdateController>()> createUpdateController;
};

class VantoraApp {
 public:
  ~VantoraApp();
  VantoraApp(const VantoraApp&) = delete;
  VantoraApp& operator=(const VantoraApp&) = delete;

  // Runs the start-up in order; `arguments` reach the home screen unchanged.
  static std::unique_ptr<VantoraApp> Start(QStringList arguments, StartupHooks hooks = {});

  // Starts loading the types of the root view and of the home screen's view on the engine's
  // loader thread, with the import paths they need, and returns at once: the start-up's own work
  // (settings, fonts, controllers) overlaps that loading, and the view's load later finds the
  // types loaded or under way instead of starting them. The engine keeps what was loaded.
  static void StartLoadingViews(QQmlEngine* engine);

  // The home screen's view as the shell loads it.
  static QUrl HomeSource();
  // The settings screen's view as the shell's settings destination loads it.
  static QUrl SettingsSource();
  // The support destination's view.
  static QUrl SupportSource();
  // The "/diagnostics" route's page.
  static QUrl DiagnosticsSource();
  // The "/settings" route's page: the settings screen the advanced home's connection options
  // push, not embedded.
  static QUrl SettingsPageSource();
  // The "/feedback" route's page: the feedback screen as a page, pushed by the report entry of a
  // settings screen that does not hand the report to the support destination.
  static QUrl FeedbackPageSource();

  // The window program's main window, for the tray's show, hide and close.
  void AttachWindow(QWindow* window);

  shell::App* app() const { return app_.get(); }
  // Null when its creation failed.
  settings::SettingsService* settingsService() const { return settings_; }
  home::HomeSessionClient* sessionClient() const { return client_.get(); }
  home::HomeScreenController* home() const { return home_.get(); }
  settings_screen::SettingsScreenController* settingsScreen() const {
    return settings_screen_.get();
  }
  // The settings page's launcher; null without a settings service.
  settings_screen::SettingsPageLauncher* settingsPage() const { return settings_page_.get(); }
  tray::TrayController* tray() const { return tray_; }
  // Null when none was asked for or its creation failed.
  update::WindowsUpdateController* updates() const { return updates_.get(); }
  support_screen::SupportPageController* supportPage() const { return support_page_.get(); }
  support_screen::FeedbackScreenController* feedbackScreen() const { return feedback_.get(); }
  // The feedback screen of the "/feedback" page.
  support_screen::FeedbackScreenController* feedbackPage() const { return feedback_page_.get(); }
  support_screen::TelegramLoginLauncher* telegramLogin() const { return telegram_login_.get(); }
  console::DiagnosticsRoute* diagnostics() const { return diagnostics_.get(); }
  // The support and settings entries' action: the diagnostics console behind its gate.
  void OpenDiagnostics();

 private:
  VantoraApp() = default;
  // The autostart manager, and autostart switched on at the first start; a failure leaves none.
  void StartAutostart(StartupHooks& hooks);
  void StartTray(StartupHooks& hooks);
  void BuildHome(StartupHooks& hooks, const QStringList& arguments);
  void BuildSettingsScreen();
  void BuildUpdates(StartupHooks& hooks);
  // The support destination (its entries, the embedded feedback screen) and the messenger login.
  void BuildSupport();
  // The "/diagnostics" route: a fresh gate each time it opens, discarded when it closes.
  void BuildDiagnostics();
  // Gives the shell's engine the screens' controllers and names their views.
  void InstallViews();

  settings::SettingsService* settings_ = nullptr;  // owned by the app
  std::unique_ptr<home::HomeSessionClient> client_;
  std::unique_ptr<autostart::RegistryStore> registry_;
  std::unique_ptr<autostart::AutostartManager> autostart_;
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<tray::TrayPlatform> tray_platform_;
  tray::TrayController* tray_ = nullptr;  // owned by tray_owner_
  std::unique_ptr<QObject> tray_owner_;
  std::unique_ptr<home::HomeScreenController> home_;
  std::unique_ptr<update::WindowsUpdateController> updates_;
  std::unique_ptr<update::WindowsUpdateBannerModel> update_banner_;
  std::unique_ptr<support_screen::SupportPageController> support_page_;
  std::unique_ptr<support_screen::FeedbackScreenController> feedback_;
  std::unique_ptr<support_screen::FeedbackScreenController> feedback_page_;
  std::unique_ptr<support_screen::TelegramLoginLauncher> telegram_login_;
  // Declared last: they use the client, autostart and the app's settings, so they go first.
  std::unique_ptr<settings_screen::SettingsSessionClient> settings_session_;
  std::unique_ptr<settings_screen::AutostartSwitch> autostart_switch_;
  std::unique_ptr<settings_screen::SettingsScreenController> settings_screen_;
  std::unique_ptr<settings_screen::SettingsPageLauncher> settings_page_;
  // After the session: the console switches its strict mode, so it goes before it.
  std::unique_ptr<console::StrictModeService> diagnostics_strict_;
  std::unique_ptr<console::DiagnosticsRoute> diagnostics_;
};

}  // namespace vantora::ui::startup
