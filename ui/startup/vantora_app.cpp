#include "ui/startup/vantora_app.h"

#include <QDebug>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <exception>
#include <stdexcept>

#include "ui/autostart/autostart_manager.h"
#include "ui/console_screen/diagnostics_route.h"
#include "ui/home/home_screen_controller.h"
#include "ui/home/home_session_client.h"
#include "ui/settings/settings_service.h"
#include "ui/settings_screen/settings_page_launcher.h"
#include "ui/settings_screen/settings_screen_controller.h"
#include "ui/shell/app.h"
#include "ui/startup/autostart_switch.h"
#include "ui/startup/desktop_session.h"
#include "ui/support/crash_report_service.h"
#include "ui/support/service_crash_reporter.h"
#include "ui/support_screen/feedback_screen_controller.h"
#include "ui/support_screen/support_page.h"
#include "ui/support_screen/telegram_login_flow.h"
#include "ui/tray/init_tray.h"
#include "ui/tray/qt_tray_platform.h"
#include "ui/support/backend_post.h"
#include "ui/update/install_guard.h"
#include "ui/update/update_client.h"
#include "ui/update/windows_update_banner.h"
#include "ui/update/windows_update_controller.h"
#include "ui/version/version_resolver.h"

namespace vantora::ui::startup {
namespace {

// Where the home module's files lie in the resources (qrc:/Vantora/Home/…).
constexpr char kHomeImportPath[] = "qrc:/";
constexpr char kHomeControllerName[] = "vantoraHomeController";
constexpr char kSettingsControllerName[] = "vantoraSettingsController";
constexpr char kSupportPageName[] = "vantoraSupportPage";
constexpr char kFeedbackControllerName[] = "vantoraFeedbackController";
constexpr char kTelegramLoginName[] = "vantoraTelegramLogin";
constexpr char kDiagnosticsName[] = "vantoraDiagnostics";
constexpr char kSettingsPageName[] = "vantoraSettingsPage";
constexpr char kFeedbackPageName[] = "vantoraFeedbackPage";
constexpr char kDiagnosticsRoute[] = "/diagnostics";
constexpr char kSettingsRoute[] = "/settings";
constexpr char kFeedbackRoute[] = "/feedback";

// The desktop client's strict mode as the diagnostics console switches it.
class SessionStrictMode final : public console::StrictModeService {
 public:
  explicit SessionStrictMode(settings_screen::SettingsSessionClient* session) : session_(session) {}
  void getStrictMode(std::function<void(std::optional<bool>)> done) override {
    session_->getStrictMode(std::move(done));
  }
  void setStrictMode(bool value, std::function<void(bool)> done) override {
    session_->setStrictMode(value, [done = std::move(done)](settings_screen::HostOutcome failure) {
      done(!failure.has_value());
    });
  }

 private:
  settings_screen::SettingsSessionClient* session_;
};

// The settings screen's report entry: the support destination's feedback screen.
std::function<void()> OpenFeedback(support_screen::SupportPageController* page) {
  if (page == nullptr) return nullptr;
  return [page] { page->writeSupport(); };
}

void Debug(const char* prefix, const char* text) {
  qDebug().noquote() << QString::fromUtf8(prefix) + QString::fromUtf8(text);
}

// The settings screen's update check without an update controller (none was asked for, or its
// creation failed): the plain update client's description on the active backend domain, on a
// worker thread, offered without an action when it is newer than the running version. Answers
// nobody once `owner` has gone.
std::function<void(std::function<void(settings_screen::UpdateCheckOutcome)>)> CheckWithPlainClient(
    QObject* owner) {
  return [owner](std::function<void(settings_screen::UpdateCheckOutcome)> done) {
    support::RunOffThread<std::optional<update::UpdateInfo>>(
        owner, [] { return update::UpdateClient().checkUpdate(Context::Background()); },
        [done = std::move(done)](std::optional<update::UpdateInfo> found) {
          using Kind = settings_screen::UpdateCheckOutcome::Kind;
          if (!found || !found->isNewerThan(version::resolveAppVersion())) {
            return done({.kind = Kind::kUpToDate});
          }
          done({.kind = Kind::kAvailable, .version = QString::fromStdString(found->version())});
        });
  };
}

// The settings screen's update check through the program's update controller: its own check,
// then the update it holds when it found one. The controller outlives the screen. Without one,
// the plain client's check.
std::function<void(std::function<void(settings_screen::UpdateCheckOutcome)>)> CheckThrough(
    update::WindowsUpdateController* updates, QObject* owner) {
  if (updates == nullptr) return CheckWithPlainClient(owner);
  return [updates](std::function<void(settings_screen::UpdateCheckOutcome)> done) {
    updates->checkForUpdates([updates, done = std::move(done)] {
      using Kind = settings_screen::UpdateCheckOutcome::Kind;
      if (updates->status() != update::WindowsUpdateStatus::available || !updates->updateInfo()) {
        return done({.kind = Kind::kUpToDate});
      }
      done({.kind = Kind::kAvailable,
            .version = QString::fromStdString(updates->updateInfo()->version()),
            .install = [updates] { updates->performUpdate(); }});
    });
  };
}

// Settings that live only in memory: the theme and the screens read the defaults, and nothing
// touches the settings file that could not be loaded.
class DetachedSettingsStorage : public settings::SettingsStorage {
 public:
  std::optional<std::string> Read() override { return std::nullopt; }
  Status Write(std::string_view) override { return OkStatus(); }
  void Clear() override {}
};

}  // namespace

VantoraApp::~VantoraApp() {
  if (app_) app_->SetEngineSetup(nullptr);
}

QUrl VantoraApp::HomeSource() { return QUrl("qrc:/vantora/startup/HomeScreen.qml"); }
QUrl VantoraApp::SettingsSource() { return QUrl("qrc:/vantora/startup/SettingsScreen.qml"); }
QUrl VantoraApp::SupportSource() { return QUrl("qrc:/vantora/startup/SupportScreen.qml"); }
QUrl VantoraApp::DiagnosticsSource() {
  return QUrl("qrc:/vantora/startup/DiagnosticsScreen.qml");
}
QUrl VantoraApp::SettingsPageSource() { return QUrl("qrc:/vantora/startup/SettingsPage.qml"); }
QUrl VantoraApp::FeedbackPageSource() { return QUrl("qrc:/vantora/startup/FeedbackPage.qml"); }

void VantoraApp::StartLoadingViews(QQmlEngine* engine) {
  // The toolkit's messages while the types load are reported as those of the start-up itself.
  support::CrashReportService::instance().initGlobalErrorHandlers();
  shell::App::AddImportPath(engine);
  engine->addImportPath(kHomeImportPath);
  for (const QUrl& view : {shell::App::RootView(), HomeSource()}) {
    // Owned by the engine; a load that fails says so again where the view loads.
    new QQmlComponent(engine, view, QQmlComponent::Asynchronous, engine);
  }
}

std::unique_ptr<VantoraApp> VantoraApp::Start(QStringList arguments, StartupHooks hooks) {
  std::unique_ptr<VantoraApp> root(new VantoraApp());
  // The one supported locale: Qt's own texts and number and date formats follow English (United
  // States); the application's texts are Russian by themselves.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // The crash reports come first: the toolkit's errors during start-up are reported once the
  // settings allow it.
  support::CrashReportService& reports = support::CrashReportService::instance();
  reports.initGlobalErrorHandlers();

  std::unique_ptr<settings::SettingsService> settings;
  try {
    settings = hooks.createSettings ? hooks.createSettings() : settings::SettingsService::Create();
    if (!settings) throw std::runtime_error("no settings service was made");
  } catch (const std::exception& e) {
    Debug("SettingsService initialization failed: ", e.what());
    settings.reset();
  }
  const bool have_settings = settings != nullptr;
  if (!have_settings) {
    settings =
        std::make_unique<settings::SettingsService>(std::make_unique<DetachedSettingsStorage>());
  }
  if (!settings->isLoaded()) settings->Load();
  root->app_ = std::make_unique<shell::App>(arguments, std::move(settings));
  if (have_settings) root->settings_ = root->app_->settings();
  reports.configure(root->app_->settings());
  // Without a settings service the theme follows the system and cannot be switched.
  root->app_->SetThemeToggleEnabled(have_settings);

  if (!hooks.createSessionClient) hooks.createSessionClient = &CreateDesktopSessionClient;
  // Autostart is decided at the first start whether or not a tray can be shown: a desktop
  // without a notification area, or a client that could not be made, skips only the tray.
  root->StartAutostart(hooks);
  try {
    root->client_ = hooks.createSessionClient();
    if (!root->client_) throw std::runtime_error("the session client could not be created");
    root->StartTray(hooks);
  } catch (const std::exception& e) {
    Debug("Tray initialization failed: ", e.what());
  }

  root->BuildUpdates(hooks);
  root->BuildHome(hooks, arguments);
  root->BuildSupport();
  root->BuildSettingsScreen();
  root->BuildDiagnostics();
  root->InstallViews();
  return root;
}

void VantoraApp::StartAutostart(StartupHooks& hooks) {
  try {
    if (hooks.createAutostart) {
      autostart_ = hooks.createAutostart();
    } else {
      registry_ = std::make_unique<autostart::Win32RegistryStore>();
      autostart_ = std::make_unique<autostart::WindowsAutostartManager>(registry_.get());
    }
    if (!autostart_) throw std::runtime_error("no autostart manager was made");
    tray::FirstRunAutostart(autostart_.get());
  } catch (const std::exception& e) {
    autostart_.reset();
    Debug("Autostart initialization failed: ", e.what());
  }
}

void VantoraApp::StartTray(StartupHooks& hooks) {
  if (!autostart_) throw std::runtime_error("no autostart manager was made");
  if (hooks.createTrayPlatform) {
    tray_platform_ = hooks.createTrayPlatform(app_.get());
  } else {
    if (!tray::SystemTrayAvailable()) {
      throw std::runtime_error("the desktop has no notification area");
    }
    tray_platform_ = std::make_unique<tray::DefaultTrayPlatform>(app_.get());
  }
  if (!tray_platform_) throw std::runtime_error("no tray platform was made");
  tray_owner_ = std::make_unique<QObject>();
  tray_ = tray::InitTray(tray_platform_.get(), autostart_.get(), client_.get(), tray_owner_.get());
  settings::SettingsService* service = app_->settings();
  tray_->setSettingsSource([service] { return service->settings(); });
}

void VantoraApp::BuildHome(StartupHooks& hooks, const QStringList& arguments) {
  if (!client_) {
    // The home screen makes its own client when start-up has none.
    try {
      client_ = hooks.createSessionClient();
    } catch (const std::exception& e) {
      Debug("Home session client failed: ", e.what());
    }
  }
  if (!client_) return;  // the shell keeps its placeholder page
  home_ = std::make_unique<home::HomeScreenController>(home::HomeScreenController::Options{
      .client = client_.get(),
      .settings = app_->settings(),
      .startArguments = arguments,
      .checkServiceCrash =
          [](const std::optional<QString>& link) {
            support::ServiceCrashReporter::instance().checkAndReport(
                support::CrashReportService::extractSubId(link));
          },
      .reportEscapedFailure =
          [](const vuru::VuruVpnException& failure) {
            support::CrashReportService::instance().reportError(
                QString::fromLatin1(support::kUncaughtExceptionCode),
                {.errorMessage = failure.Text()});
          },
  });
  home::HomeScreenController* home = home_.get();
  QObject::connect(app_.get(), &shell::App::deepLinkReceived, home,
                   &home::HomeScreenController::handleDeepLinkImport);
  app_->SetHomeSource(HomeSource());
  home_->initData();
  // A subscription link the user copied before the start is offered at once; back in the
  // foreground (the window activated again) the home looks at the clipboard again and re-reads
  // a subscription the user went to renew.
  home_->checkClipboardForSubscription();
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QObject::connect(gui, &QGuiApplication::applicationStateChanged, home,
                     [home](Qt::ApplicationState state) {
                       if (state == Qt::ApplicationActive) home->applicationResumed();
                     });
  }
}

void VantoraApp::BuildUpdates(StartupHooks& hooks) {
  // Crash reports stay quiet while an update install holds the process-wide mark.
  support::CrashReportService::instance().setUpdateInstallActive(&update::UpdateInstallGuard::isActive);
  if (!hooks.createUpdateController) return;
  try {
    updates_ = hooks.createUpdateController();
    if (updates_) update_banner_ = std::make_unique<update::WindowsUpdateBannerModel>(updates_.get());
  } catch (const std::exception& e) {
    Debug("Update checker initialization failed: ", e.what());
  }
}

void VantoraApp::BuildSupport() {
  home::HomeSessionClient* client = client_.get();
  std::function<std::optional<QString>()> link = [client]() -> std::optional<QString> {
    if (client == nullptr) return std::nullopt;
    std::optional<vuru::VuruSubscription> stored = client->getSubscription();
    if (!stored || stored->url.isEmpty()) return std::nullopt;
    return stored->url;
  };
  const support_screen::SupportBundleRequest bundle = DesktopSupportBundle(client);
  support_page_ = std::make_unique<support_screen::SupportPageController>(
      support_screen::SupportPageController::Options{
          .saveSupportReport = bundle,
          .subscriptionUrl = link,
          .openDiagnostics = [this] { OpenDiagnostics(); },
          .settings = app_->settings()});
  feedback_ = std::make_unique<support_screen::FeedbackScreenController>(
      support_screen::FeedbackScreenController::Options{
          .embedded = true, .subscriptionUrl = link, .saveSupportReport = bundle});
  // The same form as a page of its own, for the report entries that push it.
  feedback_page_ = std::make_unique<support_screen::FeedbackScreenController>(
      support_screen::FeedbackScreenController::Options{
          .embedded = false, .subscriptionUrl = link, .saveSupportReport = bundle});
  app_->SetRouteSource(kFeedbackRoute, FeedbackPageSource());
  // The messenger login stores the link it receives as a pasted link is stored.
  home::HomeScreenController* home = home_.get();
  telegram_login_ = std::make_unique<support_screen::TelegramLoginLauncher>([home] {
    return std::make_unique<support_screen::TelegramLoginFlowController>(
        support_screen::TelegramLoginFlowController::Options{
            .onSubscriptionUrl =
                [home](const QString& url, std::function<void(std::optional<QString>)> done) {
                  if (home == nullptr) return done(QStringLiteral("нет главного экрана"));
                  const QString refused = home->saveLoginLink(url);
                  done(refused.isEmpty() ? std::nullopt : std::optional<QString>(refused));
                }});
  });
  // A login that cannot be opened is told on the subscription card.
  if (home != nullptr) {
    QObject::connect(telegram_login_.get(), &support_screen::TelegramLoginLauncher::openFailed,
                     home, &home::HomeScreenController::telegramLoginFailed);
  }
}

void VantoraApp::BuildSettingsScreen() {
  settings::SettingsService* service = app_->settings();
  if (service == nullptr) return;
  settings_session_ = CreateDesktopSettingsSession(client_.get());
  if (autostart_) autostart_switch_ = std::make_unique<ManagerAutostartSwitch>(autostart_.get());
  // What the shell's destination and the page the advanced home's connection options push
  // share; the page has nothing more.
  auto common = [this, service](bool embedded) {
    return settings_screen::SettingsScreenController::Options{
        .settings = service,
        .session = settings_session_.get(),
        .autostart = autostart_switch_.get(),
        .embedded = embedded,
        .version = QString::fromStdString(version::resolveAppVersion()),
        .buildNumber =
            QString::fromStdString(version::VersionResolver::resolveBuildNumber().value_or("")),
        .onOpenDiagnostics = [this] { OpenDiagnostics(); },
        .openFeedbackPage = [this] { app_->openRoute(kFeedbackRoute); },
        .checkForUpdates = CheckThrough(updates_.get(), app_.get()),
        .sendTestReport = support::SettingsTestReport(&support::CrashReportService::instance())};
  };
  // The destination hands the report to the support destination, in the simple mode only.
  settings_screen::SettingsScreenController::Options destination = common(true);
  destination.onReportProblem = OpenFeedback(support_page_.get());
  destination.reportThroughCallerInSimpleModeOnly = true;
  settings_screen_ = std::make_unique<settings_screen::SettingsScreenController>(destination);
  settings_page_ = std::make_unique<settings_screen::SettingsPageLauncher>(
      [common] { return std::make_unique<settings_screen::SettingsScreenController>(common(false)); },
      [this] { app_->openRoute(kSettingsRoute); });
  app_->SetRouteSource(kSettingsRoute, SettingsPageSource());
}

void VantoraApp::BuildDiagnostics() {
  if (settings_session_) {
    diagnostics_strict_ = std::make_unique<SessionStrictMode>(settings_session_.get());
  }
  console::StrictModeService* strict = diagnostics_strict_.get();
  diagnostics_ = std::make_unique<console::DiagnosticsRoute>(
      [strict] { return console::MakeDesktopGate(strict); });
  console::DiagnosticsRoute* route = diagnostics_.get();
  shell::App* app = app_.get();
  QObject::connect(app, &shell::App::routeChanged, route, [app, route] {
    if (app->route() != kDiagnosticsRoute) route->finish();
  });
  app_->SetRouteSource(kDiagnosticsRoute, DiagnosticsSource());
}

void VantoraApp::OpenDiagnostics() {
  if (!diagnostics_) return;
  diagnostics_->open();
  app_->openRoute(kDiagnosticsRoute);
}

void VantoraApp::InstallViews() {
  home::HomeScreenController* home = home_.get();
  settings_screen::SettingsScreenController* screen = settings_screen_.get();
  QObject* banner = update_banner_.get();
  QObject* page = support_page_.get();
  QObject* feedback = feedback_.get();
  QObject* login = telegram_login_.get();
  QObject* diagnostics = diagnostics_.get();
  QObject* settings_page = settings_page_.get();
  QObject* feedback_page = feedback_page_.get();
  app_->SetEngineSetup([home, screen, banner, page, feedback, login, diagnostics, settings_page,
                        feedback_page](QQmlEngine* engine) {
    engine->rootContext()->setContextProperty(kDiagnosticsName, diagnostics);
    engine->rootContext()->setContextProperty(kSettingsPageName, settings_page);
    engine->rootContext()->setContextProperty(kFeedbackPageName, feedback_page);
    engine->rootContext()->setContextProperty(QStringLiteral("vantoraUpdateBanner"), banner);
    engine->rootContext()->setContextProperty(kSupportPageName, page);
    engine->rootContext()->setContextProperty(kFeedbackControllerName, feedback);
    engine->rootContext()->setContextProperty(kTelegramLoginName, login);
    engine->addImportPath(kHomeImportPath);
    if (home != nullptr) engine->rootContext()->setContextProperty(kHomeControllerName, home);
    if (screen != nullptr)
      engine->rootContext()->setContextProperty(kSettingsControllerName, screen);
  });
  if (screen != nullptr) app_->SetSettingsSource(SettingsSource());
  app_->SetSupportSource(SupportSource());
}

void VantoraApp::AttachWindow(QWindow* window) {
  if (auto* platform = dynamic_cast<tray::DefaultTrayPlatform*>(tray_platform_.get())) {
    platform->SetWindow(window);
  }
}

}  // namespace vantora::ui::startup
