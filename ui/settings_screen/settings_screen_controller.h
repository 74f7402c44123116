// The settings screen's state and actions: it shows the stored client settings, stores each
// change through the settings service and then applies it where it takes effect (the host's
// strict and auto-connect flags, the start at logon, a reconnect while a connection is up), and
// runs the reset, the mode confirmation, the update channel and the own-sites editing. The
// views only show `changed` state and call the actions; every decision is made here. A host call
// that follows a save runs only while the controller lives, so its owner outlives the views.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace vantora::ui::settings {
class SettingsService;
class ClientSettings;
}  // namespace vantora::ui::settings

namespace vantora::ui::settings_screen {

class SettingsSessionClient;
class AutostartSwitch;

inline constexpr char kSnackReconnecting[] =
    "Настройки изменены: переподключение для применения...";
inline constexpr char kSnackReconnectingKey[] = "reconnecting-settings-snack";
inline constexpr char kSnackReset[] = "Настройки сброшены к рекомендованным";
inline constexpr char kSnackResetKey[] = "settings-reset-snack";
inline constexpr char kSnackUpToDate[] = "У вас последняя версия";
inline constexpr char kSnackUpdateFailed[] = "Не удалось проверить обновления";
inline constexpr char kSnackUpdateAvailable[] = "Доступно обновление: v";
inline constexpr char kSnackTestReportSent[] = "Тестовый отчёт успешно доставлен";
inline constexpr char kSnackTestReportFailed[] = "Не удалось отправить тестовый отчёт";

// What an update check found.
struct UpdateCheckOutcome {
  enum class Kind { kAvailable, kUpToDate, kFailed };
  Kind kind = Kind::kUpToDate;
  QString version = {};  // for kAvailable
  // For kAvailable: starts the update that was found (not waited for). Given, the notice offers
  // it as its action and stays until the action is used or another notice replaces it.
  std::function<void()> install = nullptr;
};

class SettingsScreenController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The window program makes the settings screen controller.")
  Q_PROPERTY(bool embedded READ embedded CONSTANT)
  Q_PROPERTY(bool advanced READ advanced NOTIFY changed)
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(QString modeDescription READ modeDescription NOTIFY changed)
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY changed)
  Q_PROPERTY(QString transportProtocol READ transportProtocol NOTIFY changed)
  Q_PROPERTY(QString transportDescription READ transportDescription NOTIFY changed)
  Q_PROPERTY(bool lanBypass READ lanBypass NOTIFY changed)
  Q_PROPERTY(QStringList customDomains READ customDomains NOTIFY changed)
  Q_PROPERTY(QString customDomainsSubtitle READ customDomainsSubtitle NOTIFY changed)
  Q_PROPERTY(bool strictKillSwitch READ strictKillSwitch NOTIFY changed)
  Q_PROPERTY(QString strictSubtitle READ strictSubtitle NOTIFY changed)
  Q_PROPERTY(bool blockIpv6 READ blockIpv6 NOTIFY changed)
  Q_PROPERTY(QString ipv6Subtitle READ ipv6Subtitle NOTIFY changed)
  Q_PROPERTY(bool autoConnect READ autoConnect NOTIFY changed)
  Q_PROPERTY(bool autoLaunch READ autoLaunch NOTIFY changed)
  Q_PROPERTY(bool closeToTray READ closeToTray NOTIFY changed)
  Q_PROPERTY(QString updateChannel READ updateChannel NOTIFY changed)
  Q_PROPERTY(QString updateChannelSubtitle READ updateChannelSubtitle NOTIFY changed)
  Q_PROPERTY(bool sendCrashReports READ sendCrashReports NOTIFY changed)
  Q_PROPERTY(bool testReportShown READ testReportShown NOTIFY changed)
  Q_PROPERTY(bool checkingUpdate READ checkingUpdate NOTIFY changed)
  Q_PROPERTY(bool diagnosticsEnabled READ diagnosticsEnabled CONSTANT)
  Q_PROPERTY(QString versionText READ versionText CONSTANT)
  Q_PROPERTY(QString footerText READ footerText CONSTANT)

 public:
  struct Options {
    settings::SettingsService* settings = nullptr;  // not owned; required
    SettingsSessionClient* session = nullptr;       // not owned; none: no host calls
    AutostartSwitch* autostart = nullptr;           // not owned; none: autostart left alone
    bool embedded = false;
    QString version = {};
    QString buildNumber = {};  // empty: unknown
    std::function<void()> onOpenDiagnostics = nullptr;
    std::function<void()> onReportProblem = nullptr;
    // The shell's destination gives onReportProblem in the simple mode only: in the advanced
    // mode its report entry pushes the feedback page, as the pushed settings page's does.
    bool reportThroughCallerInSimpleModeOnly = false;
    // The shell's switch to its support destination, run before onReportProblem when embedded.
    std::function<void()> openSupport = nullptr;
    // Pushes the feedback page (a page of its own) over the window: the report entry's action
    // when onReportProblem does not apply.
    std::function<void()> openFeedbackPage = nullptr;
    // The caller's own update check, run without waiting for it.
    std::function<void()> onCheckForUpdate = nullptr;
    // An update check whose outcome the screen shows; used when onCheckForUpdate is not given.
    std::function<void(std::function<void(UpdateCheckOutcome)>)> checkForUpdates = nullptr;
    // Sends the crash reporter's test event; the callback tells whether it was delivered.
    std::function<void(std::function<void(bool)>)> sendTestReport = nullptr;
  };

  // Follows the settings service and learns the host's strict mode once.
  explicit SettingsScreenController(Options options, QObject* parent = nullptr);
  ~SettingsScreenController() override;

  bool embedded() const { return options_.embedded; }
  bool advanced() const;
  QString mode() const;
  QString modeDescription() const;
  QString themeMode() const;
  QString transportProtocol() const;
  QString transportDescription() const;
  bool lanBypass() const;
  QStringList customDomains() const;
  QString customDomainsSubtitle() const;
  bool strictKillSwitch() const;
  QString strictSubtitle() const;
  bool blockIpv6() const;
  QString ipv6Subtitle() const;
  bool autoConnect() const;
  bool autoLaunch() const;
  bool closeToTray() const;
  QString updateChannel() const;
  QString updateChannelSubtitle() const;
  bool sendCrashReports() const;
  bool testReportShown() const;
  bool checkingUpdate() const { return checking_update_; }
  bool diagnosticsEnabled() const { return static_cast<bool>(options_.onOpenDiagnostics); }
  QString versionText() const;
  QString footerText() const;

  // Whether a view shows the screen. While none does, running actions finish their stores and
  // host calls but show no messages; the owner keeps the controller alive for that.
  Q_INVOKABLE void setShown(bool shown) { shown_ = shown; }

  // The mode selector: "simple" stores at once; "advanced" asks for a confirmation first.
  Q_INVOKABLE void selectMode(const QString& value);
  Q_INVOKABLE void answerAdvancedMode(bool confirmed);
  Q_INVOKABLE void selectTheme(const QString& value);
  Q_INVOKABLE void selectTransport(const QString& value);
  Q_INVOKABLE void setLanBypass(bool value);
  Q_INVOKABLE void setStrictKillSwitch(bool value);
  Q_INVOKABLE void setBlockIpv6(bool value);
  Q_INVOKABLE void setAutoConnect(bool value);
  Q_INVOKABLE void setAutoLaunch(bool value);
  Q_INVOKABLE void setCloseToTray(bool value);
  Q_INVOKABLE void setSendCrashReports(bool value);
  // The answer of the update channel dialog; empty: dismissed.
  Q_INVOKABLE void chooseUpdateChannel(const QString& channel);
  // The answer of the own-sites dialog ("Готово"); stored and applied when it differs.
  Q_INVOKABLE void saveCustomDomains(const QStringList& domains);
  // The own-sites dialog's add: `text` trimmed and appended unless empty or present (exact
  // comparison); the list unchanged otherwise.
  Q_INVOKABLE static QStringList addCustomDomain(const QStringList& domains, const QString& text);
  // The reset button asks for a confirmation; a yes resets.
  Q_INVOKABLE void requestReset();
  Q_INVOKABLE void answerReset(bool confirmed);
  Q_INVOKABLE void checkForUpdate();
  Q_INVOKABLE void openDiagnostics();
  Q_INVOKABLE void reportProblem();
  Q_INVOKABLE void openUpdateChannelDialog();
  // The test crash report; every press sends its own event.
  Q_INVOKABLE void sendTestReport();
  // The action of the notice that offered an update: starts that update, once.
  Q_INVOKABLE void installOfferedUpdate();

 signals:
  void changed();
  // A short message at the bottom of the window.
  void snack(const QString& text, const QString& key, int durationMs);
  // A notice that offers the update found, with the action "Обновить" (installOfferedUpdate); it
  // stays until the action is used or another notice replaces it.
  void updateOffered(const QString& text);
  void advancedModeConfirmationRequested();
  void resetConfirmationRequested();
  // The update channel dialog, with the channel stored when it opens.
  void updateChannelDialogRequested(const QString& current);

 private:
  const settings::ClientSettings& Current() const;
  // The apply step after a setting that shapes the tunnel: a reconnect while a connection is up.
  void ApplyWithReconnectIfNeeded();
  bool ConnectionActive() const;
  void Snack(const char* text, const char* key, int duration_ms);
  void AfterSave(const QFuture<void>& save, std::function<void()> then);

  Options options_;
  bool shown_ = true;
  bool checking_update_ = false;
  std::function<void()> offered_update_;
};

}  // namespace vantora::ui::settings_screen
