/*
 * Builds the UI objects of one window program run, attaches them to QML engines and keeps the
 * navigation state that QML reads. The constructor readies the settings, the appearance and the
 * fonts before the theme that takes them. Install stores the app on an engine under a key and
 * create looks it up there, so Install has to run before QML first asks for the singleton.
 * Navigation rests on a map from route to page and a stack of open routes, from which the page
 * list is worked out at each read.
 */
#include "ui/shell/app.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlEngine>
#include <algorithm>
#include <cstring>

#include "ui/settings/settings_service.h"
#include "ui/shell/method_channel.h"
#include "ui/theme/brand_image_provider.h"
#include "ui/theme/engine_instance.h"
#include "ui/theme/platform_appearance.h"
#include "ui/theme/theme_controller.h"

namespace vantora::ui::shell {
namespace {

constexpr char kVersionPrefix[] = "--app-version=";
// Where the QML modules of the library lie in its resources.
constexpr char kModuleImportPath[] = "qrc:/qt/qml";

// The order is the precedence, since LoadAppFonts stops at the first folder that works.
// applicationDirPath needs the application object to exist already.
QStringList FontFolders() {
  QStringList folders;
  QString configured = qEnvironmentVariable("VANTORA_FONT_DIR");
  if (!configured.isEmpty()) folders << configured;
  QString program_dir = QCoreApplication::applicationDirPath();
  folders << program_dir + "/fonts" << program_dir + "/../share/vantora/fonts";
  return folders;
}

}  // namespace

QString LoadAppFonts() {
  // A static initializer runs once per process, so the folders are searched only at the first
  // call; a later change of VANTORA_FONT_DIR has no effect. The part after it runs at each call.
  static const QString family = [] {
    for (const QString& folder : FontFolders()) {
      QDir dir(folder);
      // One file per weight holding every script (see ui/assets/merge_onest.py).
      const QStringList files = dir.entryList({"Onest-*.ttf"}, QDir::Files);
      int loaded = 0;
      for (const QString& file : files) {
        if (QFontDatabase::addApplicationFont(dir.filePath(file)) >= 0) ++loaded;
      }
      // Both tests count: a matching file name does not prove the family inside it, and a family
      // installed on the system does not prove that this folder gave anything.
      if (loaded > 0 && QFontDatabase::families().contains("Onest")) return QString("Onest");
    }
    return QGuiApplication::font().family();
  }();
  QFont font = QGuiApplication::font();
  if (font.family() != family) {
    font.setFamily(family);
    QGuiApplication::setFont(font);
  }
  return family;
}

App::App(QStringList arguments, std::unique_ptr<settings::SettingsService> settings,
         QObject* parent)
    : QObject(parent), arguments_(std::move(arguments)), settings_(std::move(settings)) {
  if (!settings_) settings_ = std::make_unique<settings::SettingsService>();
  // A service handed in already loaded is not read again.
  if (!settings_->isLoaded()) settings_->Load();
  appearance_ = new theme::PlatformAppearance(this);
  appearance_->Start();
  theme_ = new theme::ThemeController(settings_.get(), appearance_, LoadAppFonts(), this);
  channel_ = new MethodChannel(kVpnControlChannel, this);
  connect(channel_, &MethodChannel::methodCalled, this, &App::OnMethodCall);
}

// Left to ~QObject, these children would be deleted only after the members, settings_ included,
// were gone. Deleting a child by hand also takes it off its parent's list, so it is not deleted
// twice.
App::~App() {
  // The theme and the appearance watch the settings; they go first.
  delete theme_;
  delete appearance_;
}

void App::AddImportPath(QQmlEngine* engine) { engine->addImportPath(kModuleImportPath); }

void App::Install(QQmlEngine* engine) {
  AddImportPath(engine);
  theme::SetEngineInstance(engine, kAppEngineKey, this);
  theme::SetEngineInstance(engine, theme::kThemeEngineKey, theme_);
  // The engine owns the provider.
  engine->addImageProvider(theme::kBrandImageProvider, new theme::BrandImageProvider());
  if (engine_setup_) engine_setup_(engine);
}

QUrl App::RootView() { return QUrl(QString(kModuleImportPath) + "/Vantora/Ui/Root.qml"); }

App* App::create(QQmlEngine*, QJSEngine* js_engine) {
  return theme::EngineInstance<App>(js_engine, kAppEngineKey);
}

void App::SetHomeSource(const QUrl& source) {
  if (source == home_source_) return;
  home_source_ = source;
  emit homeSourceChanged();
}

void App::SetSettingsSource(const QUrl& source) {
  if (source == settings_source_) return;
  settings_source_ = source;
  emit settingsSourceChanged();
}

void App::SetSupportSource(const QUrl& source) {
  if (source == support_source_) return;
  support_source_ = source;
  emit supportSourceChanged();
}

void App::SetRouteSource(const QString& route, const QUrl& source) {
  route_sources_[route] = source;
  // The list of pages changes only if the route is open, so otherwise nothing is announced.
  if (std::find(routes_.begin(), routes_.end(), route) != routes_.end()) emit routeChanged();
}

QString App::route() const { return routes_.empty() ? QString() : routes_.back(); }

QStringList App::routePages() const {
  QStringList pages;
  for (const QString& route : routes_) {
    auto it = route_sources_.find(route);
    if (it != route_sources_.end()) pages << it->second.toString();
  }
  return pages;
}

void App::openRoute(const QString& route) {
  if (route == this->route() || !route_sources_.contains(route)) return;
  // A route already open further down comes back to the top: the pages above it close.
  auto open = std::find(routes_.begin(), routes_.end(), route);
  // With a, b and c open, opening b leaves a and b, while opening d gives a, b, c, d. A route is
  // therefore never on the stack twice.
  if (open != routes_.end()) {
    routes_.erase(open + 1, routes_.end());
  } else {
    routes_.push_back(route);
  }
  emit routeChanged();
}

void App::closeRoute() {
  if (routes_.empty()) return;
  routes_.pop_back();
  emit routeChanged();
}

void App::SetThemeToggleEnabled(bool enabled) {
  if (enabled == theme_toggle_enabled_) return;
  theme_toggle_enabled_ = enabled;
  emit themeToggleEnabledChanged();
}

QString App::version() const {
  for (const QString& argument : arguments_) {
    // For "--app-version=1.2" the prefix is 14 characters long and "1.2" remains. The first
    // matching argument wins.
    if (argument.startsWith(kVersionPrefix)) return argument.mid(int(strlen(kVersionPrefix)));
  }
  return {};
}

bool App::HandleCloseRequest() {
  if (close_handler_ && close_handler_()) return true;
  // Queued, so the quit runs from the event loop after this call has returned, not in the middle
  // of the window's close handling.
  QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                            Qt::QueuedConnection);
  return false;
}

void App::OnMethodCall(const QString& method, const QVariant& argument) {
  // The type is checked because toString would also turn a number into text and pass it on as a
  // link.
  if (method != kOnDeepLinkMethod || argument.typeId() != QMetaType::QString) return;
  emit deepLinkReceived(argument.toString());
}

}  // namespace vantora::ui::shell
