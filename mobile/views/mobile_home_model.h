// What the Android home's views read: the controller's current state put through the home's
// decisions (status card, connect control, subscription card and tile, the details' form), as
// properties the QML views bind to, and the user's actions handed back to the owner (normally
// the mobile VPN controller, through Attach). The actions block (host calls, fetches), so they
// run one after another on the model's own worker thread, never on the UI's; the states they
// publish come back to the UI thread as copies, and a save reports its end with saveFinished.
// When its owner gives the package updater's options, the home builds the updater, its update
// controller and the update card as it starts, and disposes of them as it closes.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QThread>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/runtime/internal/context/clock.h"
#include "mobile/core/controller.h"
#include "mobile/screens/import_prompt.h"
#include "mobile/screens/status_compose.h"
#include "mobile/update/android_update_controller.h"
#include "mobile/update/apk_updater.h"
#include "mobile/views/android_update_banner_model.h"

namespace vantora::ui::widgets {
class ConnectionTimer;
}
namespace vantora::ui::settings {
class SettingsService;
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
  Q_PROPERTY(QString gateTitle READ gateTitle NOTIFY changed)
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

 public:
  // All but `renew` run on the worker thread, in the order they were asked for.
  struct Actions {
    std::function<void(ConnectAction)> connect;
    // The failure's text, or none once saved.
    std::function<std::optional<std::string>(const std::string& link)> save;
    std::function<void()> confirmImport;
    std::function<void()> cancelImport;
    std::function<void()> openNetworkSettings;
    // Opens the renewal bot's link.
    std::function<void()> renew;
    std::function<void(const std::string& id, const std::string& name)> selectNode;
    std::function<void(bool)> setStrictMode;
    // One of the system's settings pages, by the bridge's method name.
    std::function<void(const std::string& method)> openSystemSettings;
    // Fetches the stored subscription again; failures show in the state.
    std::function<void()> refresh;
  };

  explicit MobileHomeModel(QObject* parent = nullptr);
  ~MobileHomeModel() override;

  void SetState(const MobileVpnState& state);
  // The time the views read (expiry, elapsed time); the system's unless set. Not owned.
  void SetClock(Clock& clock);
  void SetActions(Actions actions) { actions_ = std::move(actions); }
  void SetClipboard(std::function<QString()> read) { read_clipboard_ = std::move(read); }
  // The settings whose mode picks the layout; not owned, outlives the model.
  void SetSettings(ui::settings::SettingsService& settings);
  // The service's messenger bot, named in the save failures' messages.
  void SetBotHandle(std::string handle) { bot_handle_ = std::move(handle); }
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
  QString gateTitle() const;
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
  Q_INVOKABLE void renew();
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

 private:
  WallTime Now() const;
  void AfterFrame();
  // Runs `action` on the worker thread after the ones asked for before it.
  void Run(std::function<void()> action);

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
  // The card reads the controller: it goes first.
  std::unique_ptr<update::AndroidUpdateController> update_controller_;
  std::unique_ptr<AndroidUpdateBannerModel> update_banner_;
};

}  // namespace vantora::mobile::views
