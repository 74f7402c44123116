// The `app` module's entry: everything the UI holds for one window program run (settings,
// platform appearance, theme, the deep-link channel) and the root view the window shows.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QJSEngine;
class QQmlEngine;

namespace vantora::ui::settings {
class SettingsService;
}
namespace vantora::ui::theme {
class PlatformAppearance;
class ThemeController;
}  // namespace vantora::ui::theme

namespace vantora::ui::shell {

class MethodChannel;

// Loads the Onest family from the first folder that has it (VANTORA_FONT_DIR, fonts/ beside the
// program, ../share/vantora/fonts) and makes it the application font. Gives the family in use:
// "Onest", or the system's default family when none loaded.
QString LoadAppFonts();

// The key under which a QML engine holds its app (see ui/theme/engine_instance.h).
inline constexpr char kAppEngineKey[] = "vantora.app";

// The QML singleton `App`.
class App : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString version READ version CONSTANT)
  // The view of the connection destination (page 0): a QML file of the home screen's module;
  // empty shows the shell's placeholder. The view may offer `connected` and `connecting`, which
  // the animated background follows, and `subscriptionPage`, the subscription destination's
  // content.
  Q_PROPERTY(QUrl homeSource READ homeSource WRITE SetHomeSource NOTIFY homeSourceChanged)
  Q_PROPERTY(
      QUrl settingsSource READ settingsSource WRITE SetSettingsSource NOTIFY settingsSourceChanged)
  Q_PROPERTY(
      QUrl supportSource READ supportSource WRITE SetSupportSource NOTIFY supportSourceChanged)
  // The pages of the named routes open over the shell (the settings page, the feedback page,
  // the diagnostics console), the bottom one first and the shown one last; empty while none is.
  Q_PROPERTY(QStringList routePages READ routePages NOTIFY routeChanged)
  // Whether the shell offers the theme toggle: not when the settings could not be created and
  // the theme only follows the system.
  Q_PROPERTY(bool themeToggleEnabled READ themeToggleEnabled NOTIFY themeToggleEnabledChanged)

 public:
  // `arguments` are the entry arguments, ending with "--app-version=<version>". The settings
  // service is created and loaded here, before the first screen; a null `settings` means the
  // default file.
  explicit App(QStringList arguments, std::unique_ptr<settings::SettingsService> settings = nullptr,
               QObject* parent = nullptr);
  ~App() override;

  // Gives the engine this app and its theme for the singletons `App` and `Theme` of the module
  // Vantora.Ui, and the module's import path.
  void Install(QQmlEngine* engine);
  // Only the module's import path: all an engine needs to load the root view's types.
  static void AddImportPath(QQmlEngine* engine);
  // Runs at each later Install, after the app's own setup: what the home screen's view needs
  // of the engine (its controller, its module's import path).
  void SetEngineSetup(std::function<void(QQmlEngine*)> setup) { engine_setup_ = std::move(setup); }
  static QUrl RootView();
  static App* create(QQmlEngine* engine, QJSEngine* js_engine);

  QUrl homeSource() const { return home_source_; }
  void SetHomeSource(const QUrl& source);
  // The settings destination's view; empty: a placeholder.
  QUrl settingsSource() const { return settings_source_; }
  void SetSettingsSource(const QUrl& source);
  // The support destination's view; empty: a placeholder.
  QUrl supportSource() const { return support_source_; }
  void SetSupportSource(const QUrl& source);

  // The page a named route shows; a route without one cannot be opened.
  void SetRouteSource(const QString& route, const QUrl& source);
  // The pages of the open routes, the bottom one first; the last is the page shown.
  QStringList routePages() const;
  // The route on top; empty while none is open.
  QString route() const;
  // Pushes the route's page over the shell and the pages open before (a route without a page
  // does nothing; one open further down comes back to the top); closing it goes back to the
  // page below, or to the shell.
  Q_INVOKABLE void openRoute(const QString& route);
  Q_INVOKABLE void closeRoute();

  bool themeToggleEnabled() const { return theme_toggle_enabled_; }
  void SetThemeToggleEnabled(bool enabled);

  const QStringList& arguments() const { return arguments_; }
  QString version() const;

  MethodChannel* vpnControlChannel() const { return channel_; }
  settings::SettingsService* settings() const { return settings_.get(); }
  theme::PlatformAppearance* appearance() const { return appearance_; }
  theme::ThemeController* theme() const { return theme_; }

  // The window's close button. A handler (the tray, once present) may keep the program running
  // by taking the window over; without one, or when it declines, the program ends. Returns
  // true when the window stays.
  bool HandleCloseRequest();
  void SetCloseHandler(std::function<bool()> handler) { close_handler_ = std::move(handler); }

 signals:
  // A deep link the window program delivered; the home screen imports it.
  void deepLinkReceived(const QString& link);
  void homeSourceChanged();
  void settingsSourceChanged();
  void supportSourceChanged();
  void themeToggleEnabledChanged();
  void routeChanged();

 private:
  void OnMethodCall(const QString& method, const QVariant& argument);

  QStringList arguments_;
  std::unique_ptr<settings::SettingsService> settings_;
  theme::PlatformAppearance* appearance_ = nullptr;
  theme::ThemeController* theme_ = nullptr;
  MethodChannel* channel_ = nullptr;
  QUrl home_source_;
  QUrl settings_source_;
  QUrl support_source_;
  std::map<QString, QUrl> route_sources_;
  std::vector<QString> routes_;  // the routes open, the top last
  bool theme_toggle_enabled_ = true;
  std::function<bool()> close_handler_;
  std::function<void(QQmlEngine*)> engine_setup_;
};

}  // namespace vantora::ui::shell
