/*
 * Joins the parts of the home screen into one object for the views. The follower supplies the
 * connection status, the link part the subscription, and the deep-link and connection parts act on
 * them; a change in one of these or in the settings leads to Repaint(), which rebuilds the content
 * and the view and emits viewChanged. User actions pass straight to the part concerned, except the
 * connect control, which first consults the content last composed. initData() shows the stored
 * link at once and leaves automatic connection until the follower's reload has answered.
 */
#include "ui/home/home_screen_controller.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include "client/runtime/profile/subscription/link_policy.h"
#include "ui/home/home_session_client.h"
#include "ui/home/home_text.h"
#include "ui/settings/settings_service.h"
#include "ui/timing/clock_time.h"
#include "ui/update/url_launcher.h"
#include "ui/widgets/connection_timer_model.h"

namespace vantora::ui::home {
namespace {

using State = vuru::VuruConnectionStatus;

QString PrimaryDomain() {
  const std::string_view domain = profile::subscription::PrimaryServiceDomain();
  return QString::fromUtf8(domain.data(), static_cast<qsizetype>(domain.size()));
}

// The pieces are joined as they stand, so the path must begin with a slash.
QUrl ServiceUrl(const char* path) { return QUrl(Tx("https://") + PrimaryDomain() + Tx(path)); }

// The options with what was left out filled in: the system clipboard, the URL launcher (whose
// results come back to `owner`), and the service's renewal and installer pages.
HomeScreenController::Options WithDefaults(HomeScreenController::Options options, QObject* owner) {
  // The renewal page is chosen in three steps: the caller's option, then VANTORA_RENEWAL_URL, then
  // the "/bot" page on the primary domain. Each step runs only if the one before left the URL
  // empty.
  if (options.renewalUrl.isEmpty()) options.renewalUrl = QUrl(Tx(VANTORA_RENEWAL_URL));
  if (options.renewalUrl.isEmpty()) options.renewalUrl = ServiceUrl("/bot");
  if (options.installerUrl.isEmpty()) {
    options.installerUrl = ServiceUrl("/client/windows/vantora-vuru-setup.exe");
  }
  if (!options.readClipboard) {
    options.readClipboard = [] {
      const QClipboard* clipboard = QGuiApplication::clipboard();
      // Without a clipboard object the reader returns an empty string, so callers need no null
      // check.
      return clipboard != nullptr ? clipboard->text() : QString();
    };
  }
  if (!options.openUrl) {
    // The owner is captured as a plain pointer, so this function must not be called after the
    // owner is gone. At construction the owner is only stored, which is why a controller still
    // being built can be passed.
    options.openUrl = [owner](const QUrl& url) {
      update::UrlLauncherHelper::openUrlAsync(owner, url.toString());
    };
  }
  if (!options.openDateAndTimeSettings) {
    options.openDateAndTimeSettings = [owner] {
      update::UrlLauncherHelper::openDateAndTimeSettingsAsync(owner);
    };
  }
  return options;
}

}  // namespace

// Later initialisers read options_, settings_ and own_settings_, and C++ initialises members in
// the order the class declares them, so reordering the declarations can hand a part an unset
// value. The follower and the link refer to each other: the link takes the follower's address,
// while the follower asks for the subscription through a lambda that looks at link_ only when
// called. A SettingsService is created and owned here only if the options bring none.
HomeScreenController::HomeScreenController(Options options, QObject* parent)
    : QObject(parent),
      options_(WithDefaults(std::move(options), this)),
      own_settings_(options_.settings != nullptr ? nullptr
                                                 : std::make_unique<settings::SettingsService>()),
      settings_(options_.settings != nullptr ? options_.settings : own_settings_.get()),
      // The day mark follows the locale the start-up put in force.
      timer_(new widgets::ConnectionTimer(options_.clock, QString(), this)),
      follower_({.client = options_.client,
                 .clock = options_.clock,
                 .holdsSubscription = [this] { return link_.subscription().has_value(); }}),
      link_({.client = options_.client,
             .follower = &follower_,
             .clock = options_.clock,
             .readClipboard = options_.readClipboard,
             .openUrl = options_.openUrl,
             .renewalUrl = options_.renewalUrl}),
      deep_links_(options_.startArguments, &link_),
      connection_({.client = options_.client,
                   .settings = settings_,
                   .clock = options_.clock,
                   .follower = &follower_,
                   .link = &link_,
                   .reportEscapedFailure = options_.reportEscapedFailure}) {
  QObject::connect(settings_, &settings::SettingsService::changed, this,
                   &HomeScreenController::Repaint);
  // Every change of a part is shown; the parts' own signals reach the views as the screen's.
  const auto repaint_on = [this](auto* part) {
    using Part = std::remove_pointer_t<decltype(part)>;
    // The signal is named through the part's own type, so one helper serves four unrelated
    // classes; a new part needs a changed signal to be hooked up this way.
    QObject::connect(part, &Part::changed, this, &HomeScreenController::Repaint);
  };
  repaint_on(&follower_);
  repaint_on(&link_);
  repaint_on(&deep_links_);
  repaint_on(&connection_);
  QObject::connect(&follower_, &HomeStatusFollower::reconnected, this, [this] {
    emit snack(Tx("Подключение восстановлено — интернет защищён"), Tx("vuru-reconnected-snack"),
               4000);
  });
  QObject::connect(&follower_, &HomeStatusFollower::becameConnected, this,
                   &HomeScreenController::CheckServiceCrash);
  QObject::connect(&follower_, &HomeStatusFollower::restoreFinished, this,
                   [this](const std::optional<vuru::VuruSubscription>& found) {
                     // Adoption comes first because both the repaint and the crash check read the
                     // subscription from link_.
                     link_.AdoptRestored(found);
                     Repaint();
                     // With the link found, or else the one held: a restore that found nothing
                     // still looks for a crash of the host under the subscription in use.
                     CheckServiceCrash();
                   });
  QObject::connect(&link_, &HomeSubscriptionLink::focusReleased, this,
                   &HomeScreenController::linkFocusReleased);
  QObject::connect(&link_, &HomeSubscriptionLink::telegramLoginRequested, this,
                   &HomeScreenController::telegramLoginRequested);
  QObject::connect(&connection_, &HomeConnectionActions::snack, this, &HomeScreenController::snack);
  QObject::connect(&connection_, &HomeConnectionActions::linkFocusRequested, this,
                   &HomeScreenController::linkFocusRequested);
  // Fills content_ and view_ before the constructor returns, so views can read them ahead of
  // initData().
  Repaint();
}

HomeScreenController::~HomeScreenController() = default;

QObject* HomeScreenController::connectionTimer() const { return timer_; }

const settings::ClientSettings& HomeScreenController::CurrentSettings() const {
  return settings_->settings();
}

QString HomeScreenController::transportProtocol() const {
  return QString::fromStdString(CurrentSettings().transport_protocol());
}

bool HomeScreenController::strictKillSwitch() const {
  return CurrentSettings().strict_kill_switch();
}

QDateTime HomeScreenController::Now() const { return timing::ClockDateTime(*options_.clock); }

QString HomeScreenController::linkHint() { return PrimaryDomain() + Tx("/sub/..."); }

// Collects the state of all parts into one HomeInputs and derives both content and view from it,
// so the two cannot disagree about the status or the time. A new input has to be set here, and its
// source has to trigger a repaint, or the screen will show an old value.
void HomeScreenController::Repaint() {
  const settings::ClientSettings& settings = CurrentSettings();
  HomeInputs in;
  in.status = follower_.status();
  in.subscription = link_.subscription();
  in.simpleMode = settings.mode() == settings::ClientMode::kSimple;
  in.hasAdvancedCustomizations = settings.HasAdvancedCustomizations();
  in.editingSubscription = link_.editing();
  in.savingSubscription = link_.saving();
  in.connectBusy = connection_.connectBusy();
  in.releasingProtection = connection_.releasing();
  in.closingConflictingApp = connection_.closingConflictingApp();
  in.hasClipboardOffer = link_.hasClipboardOffer();
  in.subscriptionError = link_.error();
  in.subscriptionNotice = link_.notice();
  in.releaseError = connection_.releaseError();
  in.healthySince = follower_.healthySince();
  in.now = Now();
  content_ = ComposeHome(in);
  view_ = MakeHomeView(content_, in);
  // An empty value is passed when the content hides the timer, even if the status still carries a
  // connection time.
  timer_->setConnectedSince(content_.showConnectionTimer ? in.status.connectedSince : std::nullopt);
  // Emitted last, so a directly connected view already finds the new content, view and timer
  // state.
  emit viewChanged();
}

// ---- start and return ----

void HomeScreenController::initData() {
  // Settings handed in through the options may be loaded already; they are not read a second time.
  if (!settings_->isLoaded()) settings_->Load();
  // The stored link is the user's own and shows at once; the connection's state is the host's,
  // and nothing is decided on it before the host has told it.
  link_.Load(options_.client->getSubscription());
  Repaint();
  // The reload may answer after this controller has been destroyed; the guarded pointer is then
  // null and the callback does nothing.
  QPointer<HomeScreenController> self(this);
  follower_.Reload([self] {
    if (self == nullptr) return;
    self->Repaint();
    const vuru::VuruVpnStatus& status = self->follower_.status();
    const std::optional<vuru::VuruSubscription>& subscription = self->link_.subscription();
    // Automatic connection needs the setting, a status of exactly disconnected, and a subscription
    // that has not expired by the injected clock. If the host reports an existing connection, it
    // is left as it is.
    if (self->settings_->settings().auto_connect() && status.status == State::kDisconnected &&
        subscription && !subscription->isExpired(self->Now())) {
      self->connection_.Connect(false, nullptr);
    }
    self->CheckServiceCrash();
  });
}

void HomeScreenController::CheckServiceCrash() {
  // The check is optional. When it is set, a missing subscription reaches it as an empty optional,
  // so it runs without a link too.
  if (!options_.checkServiceCrash) return;
  const std::optional<vuru::VuruSubscription>& subscription = link_.subscription();
  options_.checkServiceCrash(subscription ? std::optional<QString>(subscription->url)
                                          : std::nullopt);
}

void HomeScreenController::applicationResumed() {
  link_.Resumed();
  // While a healthy-since time is set, the composed content is given a new current time on return
  // to the application; otherwise this method asks for no repaint of its own.
  if (follower_.healthySince()) Repaint();
}

// ---- the parts' actions, as the views call them ----

void HomeScreenController::firstFrameDrawn() { deep_links_.firstFrameDrawn(); }
void HomeScreenController::handleDeepLinkImport(const QString& text) { deep_links_.handle(text); }
void HomeScreenController::answerImport(bool confirmed) { deep_links_.answer(confirmed); }

// Acts on the content composed by the last Repaint(), so a press means what the screen was
// showing. A disabled control ignores it, and one that offers renewal opens that path instead of
// toggling the connection.
void HomeScreenController::pressConnectControl() {
  if (!content_.connect.enabled) return;
  if (content_.connect.renews) return link_.renew();
  connection_.toggle();
}

void HomeScreenController::handleReleaseProtection() { connection_.releaseProtection(); }
void HomeScreenController::handleCloseConflictingAppAndConnect() {
  connection_.closeConflictingAppAndConnect();
}
void HomeScreenController::connectAnyway() { connection_.connectAnyway(); }
void HomeScreenController::recheckConflict() { connection_.recheckConflict(); }
void HomeScreenController::openDateAndTimeSettings() { options_.openDateAndTimeSettings(); }
// Uses the same opener as other links, with the installer address that WithDefaults has already
// filled in.
void HomeScreenController::openRepairDownload() { options_.openUrl(options_.installerUrl); }

void HomeScreenController::renewSubscription() { link_.renew(); }
void HomeScreenController::saveFromCard() { link_.saveFromCard(); }
void HomeScreenController::refreshSubscription() { link_.refresh(); }
void HomeScreenController::toggleEditingSub() { link_.toggleEditing(); }
void HomeScreenController::collapseEditor() { link_.collapseEditor(); }
void HomeScreenController::pasteFromClipboard() { link_.pasteFromClipboard(); }
void HomeScreenController::clearLink() { link_.clear(); }
void HomeScreenController::checkClipboardForSubscription() { link_.checkClipboard(); }
void HomeScreenController::requestTelegramLogin() { link_.requestTelegramLogin(); }
void HomeScreenController::telegramLoginFailed(const QString& text) {
  // A failed login is shown through the same refusal path as a rejected deep link, with the reason
  // appended to the prefix.
  link_.ShowRefusal(Tx("Ошибка входа: ") + text);
}
QString HomeScreenController::saveLoginLink(const QString& link) {
  return link_.saveLoginLink(link);
}

}  // namespace vantora::ui::home
