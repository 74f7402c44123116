// The desktop home screen's controller, what its views bind to: the screen's parts composed —
// the session's status followed with the restore of the stored subscription
// (`HomeStatusFollower`), the subscription link and its card (`HomeSubscriptionLink`), deep-link
// imports after a confirmation (`HomeDeepLinkImport`) and the session actions behind the connect
// control and the conflict row (`HomeConnectionActions`) — with the start of the screen and its
// return to the foreground. The views read `view`, which is recomposed from the parts (and
// announced once) after every change.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "client/runtime/internal/context/clock.h"
#include "ui/home/home_connection_actions.h"
#include "ui/home/home_content.h"
#include "ui/home/home_deep_link_import.h"
#include "ui/home/home_status_follower.h"
#include "ui/home/home_subscription_link.h"
#include "ui/home/home_view.h"

namespace vantora::ui::settings {
class SettingsService;
class ClientSettings;
}  // namespace vantora::ui::settings

namespace vantora::ui::widgets {
class ConnectionTimer;
}

namespace vantora::ui::home {

class HomeSessionClient;

class HomeScreenController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The window program makes the home screen controller.")
  Q_PROPERTY(vantora::ui::home::HomeView view READ view NOTIFY viewChanged)
  Q_PROPERTY(QString linkText READ linkText WRITE setLinkText NOTIFY viewChanged)
  Q_PROPERTY(bool importDialogOpen READ importDialogOpen NOTIFY viewChanged)
  Q_PROPERTY(QString importMaskedLink READ importMaskedLink NOTIFY viewChanged)
  // The form of a subscription link on the service's domain, for the empty link field.
  Q_PROPERTY(QString linkHint READ linkHint CONSTANT)
  // How long the healthy connection has lasted, ticking each second in the foreground.
  Q_PROPERTY(QObject* connectionTimer READ connectionTimer CONSTANT)
  // The connection options the advanced mode shows, as the settings hold them.
  Q_PROPERTY(QString transportProtocol READ transportProtocol NOTIFY viewChanged)
  Q_PROPERTY(bool strictKillSwitch READ strictKillSwitch NOTIFY viewChanged)

 public:
  struct Options {
    HomeSessionClient* client = nullptr;            // not owned
    settings::SettingsService* settings = nullptr;  // not owned; none: an own one
    QStringList startArguments = {};
    Clock* clock = &Clock::System();                     // not owned
    std::function<QString()> readClipboard = nullptr;    // none: the system clipboard
    // Opens a link; none: the URL launcher (browser hosts only), not waited for.
    std::function<void(const QUrl&)> openUrl = nullptr;
    // Opens the system's date and time settings; none: the URL launcher's.
    std::function<void()> openDateAndTimeSettings = nullptr;
    QUrl renewalUrl = {};    // the service's messenger bot; empty: from the service domain
    QUrl installerUrl = {};  // empty: the Windows installer on the service domain
    // The check for a crash of the network host, with the stored subscription link; run
    // without waiting for it after the first data load, when the connection turns connected
    // and after every restore (with the held link when it found none). None: no check.
    std::function<void(const std::optional<QString>& link)> checkServiceCrash = nullptr;
    // A failure of an action that the screen shows nowhere (a refused retry), for the report
    // of errors nothing caught. None: dropped.
    std::function<void(const vuru::VuruVpnException&)> reportEscapedFailure = nullptr;
  };

  explicit HomeScreenController(Options options, QObject* parent = nullptr);
  ~HomeScreenController() override;

  HomeView view() const { return view_; }
  const HomeContent& content() const { return content_; }
  QString linkText() const { return link_.linkText(); }
  void setLinkText(const QString& text) { link_.setLinkText(text); }
  bool importDialogOpen() const { return deep_links_.dialogOpen(); }
  QString importMaskedLink() const { return deep_links_.maskedLink(); }
  static QString linkHint();

  const vuru::VuruVpnStatus& status() const { return follower_.status(); }
  const std::optional<vuru::VuruSubscription>& subscription() const { return link_.subscription(); }
  bool restoring() const { return follower_.restoring(); }
  QObject* connectionTimer() const;
  QString transportProtocol() const;
  bool strictKillSwitch() const;

  // Reads the status and the subscription, then connects when the settings ask for it.
  Q_INVOKABLE void initData();
  // The first frame is on screen: the first deep link among the start arguments is imported.
  Q_INVOKABLE void firstFrameDrawn();
  // A deep link the window program delivered.
  Q_INVOKABLE void handleDeepLinkImport(const QString& text);
  Q_INVOKABLE void answerImport(bool confirmed);
  // The application came back to the foreground.
  Q_INVOKABLE void applicationResumed();

  // What the connect control calls: the renewal while it offers one, else the toggle.
  Q_INVOKABLE void pressConnectControl();
  Q_INVOKABLE void renewSubscription();
  Q_INVOKABLE void handleReleaseProtection();
  Q_INVOKABLE void handleCloseConflictingAppAndConnect();
  Q_INVOKABLE void connectAnyway();
  Q_INVOKABLE void recheckConflict();
  Q_INVOKABLE void openDateAndTimeSettings();
  Q_INVOKABLE void openRepairDownload();

  // The save control of the cards: the clipboard's link first when it is offered.
  Q_INVOKABLE void saveFromCard();
  Q_INVOKABLE void refreshSubscription();
  Q_INVOKABLE void toggleEditingSub();
  Q_INVOKABLE void collapseEditor();
  Q_INVOKABLE void pasteFromClipboard();
  Q_INVOKABLE void clearLink();
  Q_INVOKABLE void checkClipboardForSubscription();
  // The messenger login: the views open its sheet.
  Q_INVOKABLE void requestTelegramLogin();
  // Opening the login's sheet failed: the card says so with the failure's text.
  void telegramLoginFailed(const QString& text);
  // Stores a link the messenger login received as a pasted link is stored; the empty text when
  // stored, else the reason it was refused.
  QString saveLoginLink(const QString& link);

 signals:
  void viewChanged();
  // A short message at the bottom of the window.
  void snack(const QString& text, const QString& key, int durationMs);
  // The link field wants the keyboard focus.
  void linkFocusRequested();
  // Both link fields give up the focus.
  void linkFocusReleased();
  void telegramLoginRequested();

 private:
  void CheckServiceCrash();
  const settings::ClientSettings& CurrentSettings() const;
  QDateTime Now() const;
  // Recomposes the view and tells the views, once.
  void Repaint();

  Options options_;
  std::unique_ptr<settings::SettingsService> own_settings_;
  settings::SettingsService* settings_;
  HomeView view_;
  HomeContent content_;
  widgets::ConnectionTimer* timer_;
  HomeStatusFollower follower_;
  HomeSubscriptionLink link_;
  HomeDeepLinkImport deep_links_;
  HomeConnectionActions connection_;
};

}  // namespace vantora::ui::home
