// What the Android home's views read: the controller's current state put through the home's
// decisions (status card, connect control, subscription card and tile, the details' form), as
// properties the QML views bind to, and the user's actions handed back to the owner (normally
// the mobile VPN controller, through Attach). The actions block (host calls, fetches), so they
// run one after another on the model's own worker thread, never on the UI's; the states they
// publish come back to the UI thread as copies, and a save reports its end with saveFinished.
// When its owner gives the package updater's options, the home builds the updater, its update
// controller and the update card as it starts, and disposes of them as it closes.
//
// The model also carries the home's own flows: the renewal and the refresh on return from it
// (half an hour, at most once per 20 s), the manual update check, the support report with its
// failure dialog, the messenger login, the embedded feedback form and settings page, the bypass
// screens' openers with the reconnect after their changes, and the short notices of all of them.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QThread>
#include <QUrl>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/runtime/internal/context/clock.h"
#include "mobile/core/controller.h"
#include "mobile/screens/import_prompt.h"
#include "mobile/screens/status_compose.h"
#include "mobile/update/android_update_controller.h"
#include "mobile/update/apk_updater.h"
#include "mobile/views/android_update_banner_model.h"
#include "ui/support/support_report_service.h"
#include "ui/support_screen/feedback_screen_controller.h"
#include "ui/support_screen/support_page.h"
#include "ui/support_screen/telegram_login_flow.h"

namespace vantora::ui::widgets {
class ConnectionTimer;
}
namespace vantora::ui::settings {
class SettingsService;
}
namespace vantora::ui::settings_screen {
class SettingsScreenController;
class SettingsSessionClient;
}

namespace vantora::mobile::views {

class MobileHomeModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("given by the home's owner")
  // Status card.
  Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
  Q_PROPERTY(QString statusSubtitle READ statusSubtitle NOTIFY changed)
  // "neutral", "tertiary", "blue", "green", "amber", "red" or "error".
  Q_PROPERTY(QString statusTone READ statusTone NOTIFY changed)
  Q_PROPERTY(bool networkSettingsButton READ networkSettingsButton NOTIFY changed)
  // The connection's elapsed time (connected, healthy, start known).
  Q_PROPERTY(bool elapsedShown READ elapsedShown NOTIFY changed)
  Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY changed)
  // Connect control.
  Q_PROPERTY(QString connectLabel READ connectLabel NOTIFY changed)
  Q_PROPERTY(bool connectEnabled READ connectEnabled NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool healthy READ healthy NOTIFY changed)
  Q_PROPERTY(bool warning READ warning NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  // The home's derived values.
  Q_PROPERTY(bool hasSubscription READ hasSubscription NOTIFY changed)
  Q_PROPERTY(bool expired READ expired NOTIFY changed)
  Q_PROPERTY(bool pending READ pending NOTIFY changed)
  Q_PROPERTY(bool needsSubscription READ needsSubscription NOTIFY changed)
  Q_PROPERTY(bool gate READ gate NOTIFY changed)
  Q_PROPERTY(bool permissionDenied READ permissionDenied NOTIFY changed)
  // The permission notice, status card and connect control show (not pending with a
  // subscription needed).
  Q_PROPERTY(bool connectionContentShown READ connectionContentShown NOTIFY changed)
  // Subscription card and tile.
  Q_PROPERTY(QString cardHeadline READ cardHeadline NOTIFY changed)
  Q_PROPERTY(QString cardDetail READ cardDetail NOTIFY changed)
  // "error", "warning" or "".
  Q_PROPERTY(QString cardHeadlineTone READ cardHeadlineTone NOTIFY changed)
  Q_PROPERTY(QString maskedLink READ maskedLink NOTIFY changed)
  Q_PROPERTY(QString expiryDate READ expiryDate NOTIFY changed)
  Q_PROPERTY(QString tileSubtitle READ tileSubtitle NOTIFY changed)
  Q_PROPERTY(QString importError READ importError NOTIFY changed)
  // The advanced layout (the settings' mode) and what it shows.
  Q_PROPERTY(bool advanced READ advanced NOTIFY changed)
  Q_PROPERTY(QString nodeRowText READ nodeRowText NOTIFY changed)
  Q_PROPERTY(QString selectedNodeId READ selectedNodeId NOTIFY changed)
  Q_PROPERTY(bool strictMode READ strictMode NOTIFY changed)
  // "до <date>", or "Управление подпиской" without an expiry.
  Q_PROPERTY(QString advancedTileSubtitle READ advancedTileSubtitle NOTIFY changed)
  // The update card's model once the home has started its updates; null before, and without
  // updater options.
  Q_PROPERTY(vantora::mobile::views::AndroidUpdateBannerModel* updateBanner READ updateBanner
                 NOTIFY updateBannerChanged)
  // The simple layout's "Открыть поддержку" under the connect control (a connection in trouble,
  // neither busy nor renewing).
  Q_PROPERTY(bool supportLinkShown READ supportLinkShown NOTIFY changed)
  // The simple layout's chip "Активны особые настройки".
  Q_PROPERTY(bool customSettingsChip READ customSettingsChip NOTIFY changed)
  // The advanced layout's connection options.
  Q_PROPERTY(QString transportProtocol READ transportProtocol NOTIFY changed)
  Q_PROPERTY(bool strictKillSwitch READ strictKillSwitch NOTIFY changed)
  // Flows of the home and their busy flags.
  Q_PROPERTY(bool checkingUpdate READ checkingUpdate NOTIFY changed)
  Q_PROPERTY(bool sendingReport READ sendingReport NOTIFY changed)
  // The support page shows the embedded feedback form in place of its entries.
  Q_PROPERTY(bool feedbackShown READ feedbackShown NOTIFY changed)
  // The owner gave a way to the diagnostics console.
  Q_PROPERTY(bool diagnosticsAvailable READ diagnosticsAvailable NOTIFY changed)
  // The last failed report's dialog: its text, the report file it offers to share (empty: none)
  // and whether it offers to try again.
  Q_PROPERTY(QString reportDialogText READ reportDialogText NOTIFY reportFailed)
  Q_PROPERTY(QString reportDialogPath READ reportDialogPath NOTIFY reportFailed)
  Q_PROPERTY(bool reportDialogRetry READ reportDialogRetry NOTIFY reportFailed)
  Q_PROPERTY(vantora::ui::support_screen::FeedbackScreenController* feedback READ feedback
                 NOTIFY changed)
  Q_PROPERTY(vantora::ui::support_screen::TelegramLoginLauncher* telegramLogin READ telegramLogin
                 NOTIFY changed)
  // The settings page's exception tiles.
  Q_PROPERTY(QString appBypassSubtitle READ appBypassSubtitle NOTIFY changed)
  Q_PROPERTY(QString domainBypassSubtitle READ domainBypassSubtitle NOTIFY changed)

 public:
  // All but `renew` run on the worker thread, in the order they were asked for.
  struct Actions {
    std::function<void(ConnectAction)> connect;
    // The failure's text, or none once saved.
    std::function<std::optional<std::string>(const std::string& link)> save;
    std::function<void()> confirmImport;
    std::function<void()> cancelImport;
    std::function<void()> openNetworkSettings;
    // Opens the renewal bot's link, off the UI thread and not behind the worker's queue; none:
    // the model's URL opener with the renewal link.
    std::function<void()> renew;
    // Safe from any thread, run on the UI thread as the user cancels a connect or reconnect,
    // ahead of the disconnect that waits behind it: a connect still waiting for the permission
    // starts nothing.
    std::function<void()> cancelPendingConnect = {};
    std::function<void()> reconnect = {};
    std::function<void(bool)> setAutoConnect = {};
    // The host's service log (the feedback form's).
    std::function<std::string()> serviceLogs = {};
    // The host's installed applications, for the app bypass screen.
    std::function<Result<std::vector<InstalledAppInfo>>()> installedApps = {};
    std::function<void(const std::string& id, const std::string& name)> selectNode;
    std::function<void(bool)> setStrictMode;
    // One of the system's settings pages, by the bridge's method name.
    std::function<void(const std::string& method)> openSystemSettings;
    // Fetches the stored subscription again; failures show in the state.
    std::function<void()> refresh;
  };

  // What the home's support, login, report and settings flows use besides the controller.
  struct Services {
    // The host's report channel (device details, service log, the archive, the share sheet) and
    // the installed applications; none: a report of the state alone.
    MethodChannelMobilePlatformBridge* bridge = nullptr;
    // The options of the service each report is sent with (a new one per report).
    ui::support::SupportReportService::Options reports = {};
    // Where a report goes as text when the host makes no archive; empty: the account's own
    // Vantora folder.
    std::filesystem::path reportFolder = {};
    // The messenger login's backend, browser and clock (the link it yields is saved here).
    ui::support_screen::TelegramLoginFlowController::Options login = {};
    // The embedded feedback form's services (its link and logs are the home's).
    ui::support::FeedbackService* feedback = nullptr;
    ui::support::SupportReportService* feedbackReports = nullptr;
    ui::support_screen::ScreenshotPicker pickScreenshot = nullptr;
    // Opens the diagnostics console; none: not offered.
    std::function<void()> openDiagnostics = nullptr;
    QString version = {};
  };

  explicit MobileHomeModel(QObject* parent = nullptr);
  ~MobileHomeModel() override;

  void SetState(const MobileVpnState& state);
  // The time the views read (expiry, elapsed time); the system's unless set. Not owned.
  void SetClock(Clock& clock);
  void SetActions(Actions actions) { actions_ = std::move(actions); }
  void SetClipboard(std::function<QString()> read) { read_clipboard_ = std::move(read); }
  // The settings whose mode picks the layout; not owned, outlives the model. Without them the
  // settings page and the bypass screens use the model's own service on the default file.
  void SetSettings(ui::settings::SettingsService& settings);
  // The service's messenger bot, named in the save failures' messages.
  void SetBotHandle(std::string handle) { bot_handle_ = std::move(handle); }
  // Before the views bind: the support, login and settings flows' services.
  void SetServices(Services services);
  // The renewal bot's link; the build's unless set.
  void SetRenewalUrl(QString url) { renewal_url_ = std::move(url); }
  const QString& renewalUrl() const { return renewal_url_; }
  // Opens a web link (off the UI thread); the browser through the allowed-host launcher unless set.
  void SetUrlOpener(std::function<bool(const QString&)> open) { open_url_ = std::move(open); }
  // The controller's state from now on, and the actions carried out by it with `ctx`. From here
  // on the controller is used from the worker thread only (the host's events are to be
  // delivered there too); `controller` and `ctx` outlive the model.
  void Attach(MobileVpnController& controller, const Context& ctx);
  const MobileVpnState& state() const { return state_; }
  // The package updater's options (the host's installer channel, the account's temporary
  // folder); each start of the home builds a new updater from them.
  void SetUpdaterOptions(update::AndroidApkUpdater::Options options) {
    updater_options_ = std::move(options);
  }
  // The update controller of the home's current start; null before the first.
  update::AndroidUpdateController* updates() const { return update_controller_.get(); }
  AndroidUpdateBannerModel* updateBanner() const { return update_banner_.get(); }

  QString statusTitle() const;
  QString statusSubtitle() const;
  QString statusTone() const;
  bool networkSettingsButton() const;
  bool elapsedShown() const;
  QString elapsedText() const;
  QString connectLabel() const;
  bool connectEnabled() const;
  bool busy() const;
  bool healthy() const;
  bool warning() const;
  bool connected() const { return state_.status == MobileConnectionStatus::connected; }
  bool hasSubscription() const { return state_.hasSubscription(); }
  bool expired() const { return state_.isExpired(Now()); }
  bool pending() const { return state_.hasPendingSubscription(); }
  bool needsSubscription() const { return !hasSubscription() || expired(); }
  bool gate() const;
  bool permissionDenied() const { return state_.wasPermissionDenied; }
  bool connectionContentShown() const { return !(pending() && needsSubscription()); }
  QString cardHeadline() const;
  QString cardDetail() const;
  QString cardHeadlineTone() const;
  QString maskedLink() const;
  QString expiryDate() const;
  QString tileSubtitle() const;
  QString importError() const;
  bool advanced() const;
  QString nodeRowText() const;
  QString selectedNodeId() const { return QString::fromStdString(state_.selectedNodeId); }
  bool strictMode() const { return state_.strictMode; }
  QString advancedTileSubtitle() const;
  bool supportLinkShown() const;
  bool customSettingsChip() const;
  QString transportProtocol() const;
  bool strictKillSwitch() const;
  bool checkingUpdate() const { return checking_update_; }
  bool sendingReport() const { return sending_report_; }
  bool feedbackShown() const { return feedback_shown_; }
  bool diagnosticsAvailable() const { return static_cast<bool>(services_.openDiagnostics); }
  QString reportDialogText() const { return report_dialog_text_; }
  QString reportDialogPath() const { return report_dialog_path_; }
  bool reportDialogRetry() const { return report_dialog_retry_; }
  ui::support_screen::FeedbackScreenController* feedback() const { return feedback_.get(); }
  ui::support_screen::TelegramLoginLauncher* telegramLogin() const { return login_.get(); }
  QString appBypassSubtitle() const;
  QString domainBypassSubtitle() const;

  // The connect control's action for the current state.
  Q_INVOKABLE void activateConnect();
  Q_INVOKABLE void openNetworkSettings();
  Q_INVOKABLE void selectNode(const QString& id, const QString& name);
  Q_INVOKABLE void setStrictMode(bool strictMode);
  Q_INVOKABLE void openSystemSettings(const QString& method);
  // Refreshes the subscription; refreshFinished when it ended, however.
  Q_INVOKABLE void refresh();
  // After the home's first frame: connects when the settings ask for it and the state still
  // allows it (not connected or connecting, a subscription held).
  Q_INVOKABLE void autoConnectAfterFirstFrame();
  // Opens the renewal bot's link and watches the returns to the app for half an hour.
  Q_INVOKABLE void renew();
  // The application came back to the foreground (the model follows the application's state;
  // the views and tests may tell it too): within the renewal's half hour, a refresh at most
  // once per 20 s, and the watch ends once the subscription is no longer expired.
  Q_INVOKABLE void applicationResumed();
  // The settings page's update check: a notice tells what it found.
  Q_INVOKABLE void checkForUpdate();
  // The notice's "Обновить".
  Q_INVOKABLE void performUpdate();
  // "Отправить диагностику" and the failure dialog's "Повторить".
  Q_INVOKABLE void sendSupportReport();
  // The failure dialog's "Поделиться файлом".
  Q_INVOKABLE void shareReportFile(const QString& path);
  // "Написать в поддержку" (and the settings page's report entry): the feedback form in place
  // of the support entries; its back hides it again.
  Q_INVOKABLE void showFeedback();
  Q_INVOKABLE void hideFeedback();
  Q_INVOKABLE void openDiagnostics();
  // "Войти через Telegram": the messenger login; the link it yields is saved as a pasted one.
  Q_INVOKABLE void openTelegramLogin();
  // After a change on the settings page or a bypass screen: a connection that is up or coming
  // up is made again with the new settings, with the notice saying so.
  Q_INVOKABLE void notifyAndReconnectIfNeeded();
  // The settings page: the shell's embedded one (made once), or a page of its own (made for
  // each opening, released by `releasePage`).
  Q_INVOKABLE QObject* settingsController(bool embedded);
  // The bypass screens' models, made for each opening (released by `releasePage`); their
  // changes reconnect a running connection.
  Q_INVOKABLE QObject* appBypassModel();
  Q_INVOKABLE QObject* domainBypassModel();
  // The feedback form as a page of its own (the settings page of its own's report entry).
  Q_INVOKABLE QObject* feedbackPage();
  Q_INVOKABLE void releasePage(QObject* page);
  // "Разрешить" of the permission notice: the permission request, then the connect.
  Q_INVOKABLE void requestPermission();
  Q_INVOKABLE void confirmImport();
  Q_INVOKABLE void cancelImport();
  // The card's save button: {kind: "empty" | "saved" | "save", link}.
  Q_INVOKABLE QVariantMap decideSave(const QString& field) const;
  // Hands the link to the save action; saveFinished tells how it ended.
  Q_INVOKABLE void save(const QString& link);
  Q_INVOKABLE QString saveLabel(bool clipboardOffer) const;
  // "dialog" or "sheet".
  Q_INVOKABLE QString detailsForm(double screenWidth) const;
  // The clipboard's text, trimmed (the system clipboard unless replaced); failures read as
  // nothing.
  Q_INVOKABLE QString clipboardText() const;
  // The clipboard's text when it is a subscription link of the service, else the empty text.
  Q_INVOKABLE QString clipboardSubscriptionLink() const;
  Q_INVOKABLE bool isSubscriptionLink(const QString& text) const;
  // The import confirmation dialog closed, in any way.
  Q_INVOKABLE void importDialogClosed() { import_prompt_.DialogClosed(); }
  // The home started: with updater options and no running controller, a new updater, its
  // controller (which checks at once and every hour) and the update card.
  Q_INVOKABLE void startUpdates();
  // The home closed: its update controller is disposed (no check, no notice any more).
  Q_INVOKABLE void closeUpdates();

  int saveCalls() const { return save_calls_; }

 signals:
  void changed();
  // A save ended: the empty text once saved, else the message to show.
  void saveFinished(const QString& failure);
  void refreshFinished();
  // The connection is back after it was degraded (once per degraded phase).
  void reconnected();
  // A deep-linked link waits for the user's answer: show "Добавить подписку?" (at most one at a
  // time, however many states carry the link).
  void importDialogRequested();
  void updateBannerChanged();
  // A short message at the bottom of the home; `action` names its button ("" for none) and a
  // duration of 0 keeps it until it is acted on or dismissed.
  void notice(const QString& key, const QString& text, int durationMs, const QString& action);
  // A report did not arrive: show "Отчёт не отправлен" with the report dialog's properties.
  void reportFailed();
  // The messenger login's link was saved.
  void loginSaved();
  // Something asked for the support destination (the settings page's report entry).
  void supportRequested();

 private:
  WallTime Now() const;
  void AfterFrame();
  // Runs `action` on the worker thread after the ones asked for before it.
  void Run(std::function<void()> action);
  // The refresh; `then` on the UI thread once it ended.
  void Refresh(std::function<void()> then);
  void FinishReport(const ui::support::SupportReportResult& result);
  bool RenewalMode() const;
  std::unique_ptr<ui::support_screen::FeedbackScreenController> MakeFeedback(bool embedded);
  // The given settings, else the model's own (made and loaded on first use).
  ui::settings::SettingsService& EffectiveSettings();
  void ReadServiceLogs();
  void Notice(const char* key, const QString& text, int durationMs, const char* action = "");

  MobileVpnState state_;
  Clock* clock_ = nullptr;
  ui::settings::SettingsService* settings_ = nullptr;
  std::function<QString()> read_clipboard_;
  std::unique_ptr<ui::widgets::ConnectionTimer> timer_;
  Actions actions_;
  std::string bot_handle_ = MobileSubscriptionOptions{}.botHandle;
  std::atomic<int> save_calls_ = 0;
  QThread worker_;
  QObject* worker_context_ = nullptr;  // lives on worker_, deleted when it ends
  ImportPromptGuard import_prompt_;
  // Went degraded and has not since become connected or disconnected.
  bool was_degraded_ = false;
  std::optional<update::AndroidApkUpdater::Options> updater_options_;
  // The subscription link as the update checks read it, off the UI thread.
  struct SharedLink {
    std::mutex mu;
    std::optional<std::string> url;
  };
  std::shared_ptr<SharedLink> update_link_ = std::make_shared<SharedLink>();
  // The card reads the controller: it goes first.
  std::unique_ptr<update::AndroidUpdateController> update_controller_;
  std::unique_ptr<AndroidUpdateBannerModel> update_banner_;
  Services services_;
  std::unique_ptr<ui::settings::SettingsService> own_settings_;
  QString renewal_url_;
  std::function<bool(const QString&)> open_url_;
  // When the renewal bot was last opened, and when a return to the app last refreshed.
  std::optional<WallTime> renew_opened_at_;
  std::optional<WallTime> last_resume_refresh_at_;
  bool checking_update_ = false;
  bool sending_report_ = false;
  bool feedback_shown_ = false;
  QString report_dialog_text_;
  QString report_dialog_path_;
  bool report_dialog_retry_ = false;
  // The controller's subscription profile's recommended bypass packages, as last published.
  std::vector<std::string> server_apps_;
  // The host's service log as last read (the feedback form reads it on the UI thread).
  std::shared_ptr<QString> service_logs_ = std::make_shared<QString>();
  std::unique_ptr<ui::support_screen::FeedbackScreenController> feedback_;
  std::unique_ptr<ui::support_screen::TelegramLoginLauncher> login_;
  std::unique_ptr<ui::settings_screen::SettingsSessionClient> settings_session_;
  QPointer<ui::settings_screen::SettingsScreenController> embedded_settings_;
  const Context* ctx_ = nullptr;
};

}  // namespace vantora::mobile::views
