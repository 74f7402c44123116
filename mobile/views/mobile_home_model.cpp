// The Android home's view model over the controller's state.
#include "mobile/views/mobile_home_model.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QTimer>
#include <chrono>

#include "mobile/screens/subscription_compose.h"
#include "mobile/support/android_support_report.h"
#include "mobile/views/bypass_models.h"
#include "mobile/views/mobile_text.h"
#include "ui/settings/settings_service.h"
#include "ui/settings_screen/settings_screen_controller.h"
#include "ui/settings_screen/settings_screen_ports.h"
#include "ui/subscription/subscription_card_helper.h"
#include "ui/support/backend_post.h"
#include "ui/support/crash_report_service.h"
#include "ui/support/feedback_service.h"
#include "ui/support_screen/support_page.h"
#include "ui/update/update_card_text.h"
#include "ui/update/update_info.h"
#include "ui/update/url_launcher.h"
#include "ui/version/version_resolver.h"
#include "ui/widgets/connection_timer_model.h"

namespace vantora::mobile::views {
namespace {

using S = MobileConnectionStatus;

// Keeps an absent time absent and gives a present one in UTC, cut to whole milliseconds.
std::optional<QDateTime> QtTime(const std::optional<WallTime>& time) {
  if (!time) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

QString ToneName(StatusTone tone) {
  // The names are what the views compare against, so changing one means changing them too. There
  // is no default case, which lets the compiler warn about a tone added without a name; the return
  // after the switch serves values outside the enum.
  switch (tone) {
    case StatusTone::neutral: return QStringLiteral("neutral");
    case StatusTone::tertiary: return QStringLiteral("tertiary");
    case StatusTone::blue: return QStringLiteral("blue");
    case StatusTone::green: return QStringLiteral("green");
    case StatusTone::amber: return QStringLiteral("amber");
    case StatusTone::red: return QStringLiteral("red");
    case StatusTone::error: return QStringLiteral("error");
  }
  return QStringLiteral("neutral");
}

// The renewal bot: the build's renewal link, else the service's bot on the messenger's host.
std::string DefaultRenewalUrl() {
  const std::string built = VANTORA_RENEWAL_URL;
  if (!built.empty()) return built;
  // Takes the last entry of the host list, so that list must not be empty, and reordering it
  // changes this link.
  return "https://" + ui::update::browserHosts().back() + "/" +
         update::AndroidApkUpdater::Options{}.botHandle;
}

// After the renewal bot was opened, returns to the app refresh the subscription for this long, at
// most once per spacing.
constexpr auto kRenewWatch = std::chrono::minutes(30);
constexpr auto kResumeRefreshSpacing = std::chrono::seconds(20);

// The settings page's session on Android: there is no desktop service to forward strict mode to
// or to reconnect through (the home reconnects the Android connection itself after a change), so
// the page sees a session at rest; the auto-connect flag goes to the Android host.
class AndroidSettingsSession : public ui::settings_screen::SettingsSessionClient {
 public:
  explicit AndroidSettingsSession(std::function<void(bool)> setAutoConnect)
      : set_auto_connect_(std::move(setAutoConnect)) {}
  ui::vuru::VuruVpnStatus getStatus() const override { return {}; }
  // Answers before the call returns, with no value for the mode. A caller must be ready for its
  // callback to run that early.
  void getStrictMode(std::function<void(std::optional<bool>)> done) override { done(std::nullopt); }
  void setStrictMode(bool, ui::settings_screen::HostDone done) override { done(std::nullopt); }
  void setAutoConnect(bool value, ui::settings_screen::HostDone done) override {
    // The one setter here that passes something on. `done` follows at once without waiting for the
    // host, so the page does not learn here how the host took the change.
    if (set_auto_connect_) set_auto_connect_(value);
    done(std::nullopt);
  }
  void reconnect(const ui::settings::ClientSettings&, ui::settings_screen::HostDone done) override {
    done(std::nullopt);
  }

 private:
  std::function<void(bool)> set_auto_connect_;
};

}  // namespace

// Sets up the clock, the renewal link, the resume hook and one worker thread. Calls into the host
// are queued to that worker, and their results are posted back as queued calls, so the model's own
// fields are changed on the model's thread.
MobileHomeModel::MobileHomeModel(QObject* parent) : QObject(parent) {
  // Comes first because the getters and SetState() need both the clock and the timer made here.
  SetClock(Clock::System());
  renewal_url_ = Q(DefaultRenewalUrl());
  // The cast gives null when there is no application object or it is not a GUI one; the model then
  // works without the resume hook.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) applicationResumed();
    });
  }
  // Made without a parent, since Qt refuses to move an object that has one to another thread.
  // Calls queued to this object run in the worker's event loop.
  worker_context_ = new QObject;
  worker_context_->moveToThread(&worker_);
  // The context lives in the worker thread, so it is released as that thread finishes and not
  // deleted from here.
  connect(&worker_, &QThread::finished, worker_context_, &QObject::deleteLater);
  worker_.start();
}

// Waits for the action that runs; the ones still queued are dropped.
MobileHomeModel::~MobileHomeModel() {
  // Queued actions capture `this` and the controller, so the thread has to be down before any
  // member goes. The wait lasts as long as the running action does, which makes a slow host call
  // hold up the destructor.
  worker_.quit();
  worker_.wait();
  // The pages it made read the settings, which may be its own: they go first.
  const QObjectList pages = children();
  // Walks a copy of the list, because deleting a child takes it out of children() while the loop
  // is running.
  qDeleteAll(pages);
}

void MobileHomeModel::startUpdates() {
  // Does nothing without options or while a controller is live. A disposed controller is replaced,
  // so updates can be started again after closeUpdates().
  if (!updater_options_ || (update_controller_ && !update_controller_->isDisposed())) return;
  update::AndroidApkUpdater::Options options = *updater_options_;
  // The update requests carry the subscription's id, and the installed version is the one the
  // device reports (none when it reports none or "unknown").
  if (!options.tokenProvider) {
    options.tokenProvider = [link = update_link_](const Context&) -> Result<std::optional<std::string>> {
      std::optional<QString> id;
      {
        // SetState() writes the link under the same lock, which lets this provider run on another
        // thread. It captures the link record and not the model.
        std::lock_guard lock(link->mu);
        if (link->url) id = ui::support::CrashReportService::extractSubId(Q(*link->url));
      }
      // No id is a successful, empty answer and not an error.
      if (!id) return std::optional<std::string>();
      return std::optional<std::string>(id->toStdString());
    };
  }
  if (!options.versionProvider && services_.bridge != nullptr) {
    options.versionProvider = [bridge = services_.bridge](const Context& ctx) -> Result<std::optional<std::string>> {
      const Json info = bridge->getDeviceInfo(ctx);
      // For a value that is not an object the iterator is set to end(), so the one test below
      // covers a wrong shape, a missing name and a name that is not text.
      auto name = info.is_object() ? info.find("versionName") : info.end();
      if (name == info.end() || !name->is_string()) return std::optional<std::string>();
      const std::string text = name->get<std::string>();
      if (text.empty() || text == "unknown") return std::optional<std::string>();
      return std::optional<std::string>(text);
    };
  }
  // The banner model holds a plain pointer to the controller, so it goes before the controller is
  // replaced, and the new one is made after.
  update_banner_.reset();
  update_controller_ = std::make_unique<update::AndroidUpdateController>(
      std::make_shared<update::AndroidApkUpdater>(std::move(options)));
  update_banner_ = std::make_unique<AndroidUpdateBannerModel>(update_controller_.get());
  emit updateBannerChanged();
}

void MobileHomeModel::closeUpdates() {
  // Disposes the controller but keeps it and the banner model, so bound views still have an object
  // to read. startUpdates() sees the disposed state and replaces both.
  if (update_controller_) update_controller_->dispose();
}

// Queues the action for the worker and returns at once. Actions run one at a time in the order
// posted, so a long one delays those behind it. An action must not touch the model's fields
// directly; it posts back to the model for that.
void MobileHomeModel::Run(std::function<void()> action) {
  QMetaObject::invokeMethod(worker_context_, std::move(action), Qt::QueuedConnection);
}

void MobileHomeModel::SetClock(Clock& clock) {
  clock_ = &clock;
  // The timer is built on a clock, so a new clock needs a new timer. The old one goes together
  // with its connection, and the start time is then set again from the current state.
  timer_ = std::make_unique<ui::widgets::ConnectionTimer>(clock_, QStringLiteral("ru"));
  connect(timer_.get(), &ui::widgets::ConnectionTimer::textChanged, this, &MobileHomeModel::changed);
  timer_->setConnectedSince(QtTime(ComposeMobileStatusCard(state_, Now()).timerStart));
}

WallTime MobileHomeModel::Now() const { return clock_->Now(); }

void MobileHomeModel::SetState(const MobileVpnState& state) {
  // Worked out before the flag below is updated. Connected, degraded, connecting, connected: the
  // flag is set at degraded, survives connecting and makes `back` true at the last step, which
  // also clears it. With disconnected in between, the flag is already cleared and the new
  // connection does not count as a return.
  const bool back = state.status == S::connected && was_degraded_;
  if (state.status == S::degraded) was_degraded_ = true;
  if (state.status == S::connected || state.status == S::disconnected) was_degraded_ = false;
  state_ = state;
  {
    // The update token provider reads this record under the same lock. Without a subscription the
    // link is emptied, so later update requests carry no id from an old one.
    std::lock_guard lock(update_link_->mu);
    update_link_->url = state_.hasSubscription() ? state_.subscriptionUrl : std::nullopt;
  }
  // The start time comes from the composed status card, so the running time and the card follow
  // the same decision.
  timer_->setConnectedSince(QtTime(ComposeMobileStatusCard(state_, Now()).timerStart));
  emit changed();
  // Sent after `changed`, so whoever handles the return already reads the new state.
  if (back) emit reconnected();
  // The dialog is decided after the frame that shows this state.
  if (import_prompt_.OnState(state_)) QTimer::singleShot(0, this, &MobileHomeModel::AfterFrame);
}

void MobileHomeModel::AfterFrame() {
  // Judges the state as it is now, not the one that scheduled this call; the pending import may
  // have changed in between.
  switch (import_prompt_.AfterFrame(state_, true)) {
    case ImportPromptStep::none: break;
    case ImportPromptStep::dropDuplicate: cancelImport(); break;
    case ImportPromptStep::showDialog: emit importDialogRequested(); break;
  }
}

// Binds the model to a controller: takes over its current state, listens for later ones and fills
// the actions with closures over plain pointers to the controller and the context. Both must stay
// valid for as long as the worker can run an action. Since it sets the state directly, it has to
// be called on the model's thread.
void MobileHomeModel::Attach(MobileVpnController& controller, const Context& ctx) {
  SetState(controller.state());
  // The model outlives the controller's use: its worker ends in its destructor, and what it
  // posts to a deleted model is dropped.
  MobileVpnController* c = &controller;
  const Context* context = &ctx;
  ctx_ = &ctx;
  // The profile's recommended packages go with each state; both are read on the thread that
  // changes them.
  controller.listen([this, c](const MobileVpnState& state) {
    std::vector<std::string> recommended;
    if (c->profile()) recommended = c->profile()->disallowedApplications;
    // The state and the package list are captured by value, so the queued call does not reach back
    // into the controller from the model's thread.
    QMetaObject::invokeMethod(this, [this, state, recommended = std::move(recommended)] {
      // Set before SetState(), whose `changed` makes the views read again.
      server_apps_ = recommended;
      SetState(state);
    }, Qt::QueuedConnection);
  });
  actions_.connect = [c, context](ConnectAction action) {
    switch (action) {
      case ConnectAction::connect: c->connect(*context); break;
      case ConnectAction::requestPermission:
        // The connect follows only when the preparation answers true; otherwise this action ends
        // here.
        if (c->prepareVpn(*context)) c->connect(*context);
        break;
      case ConnectAction::cancelConnect:
      // A cancel ends in the same disconnect. By then activateConnect() has already asked for the
      // pending connect to be dropped, so this call does not wait for it to run its full course.
      case ConnectAction::disconnect: c->disconnect(*context); break;
      case ConnectAction::retry: c->retryConnection(*context); break;
      case ConnectAction::renew:  // the owner's renewal action
      case ConnectAction::none: break;
    }
  };
  // An empty answer means the link was saved, a text is the reason it was not. Both save() and the
  // messenger login rely on this.
  actions_.save = [c, context](const std::string& link) -> std::optional<std::string> {
    Result<MobileSubscriptionProfile> saved = c->saveSubscription(*context, link);
    if (saved) return std::nullopt;
    return saved.error().Text();
  };
  actions_.confirmImport = [c, context] { c->confirmPendingSubscription(*context); };
  actions_.selectNode = [c](const std::string& id, const std::string& name) { c->selectNode(id, name); };
  actions_.setStrictMode = [c, context](bool strict) { c->setStrictMode(*context, strict); };
  actions_.openSystemSettings = [c, context](const std::string& method) {
    c->openSystemSettings(*context, method);
  };
  actions_.refresh = [c, context] { c->refreshSubscription(*context); };
  actions_.openNetworkSettings = [c, context] { c->openSystemSettings(*context, "openVpnSettings"); };
  actions_.cancelImport = [c] { c->cancelPendingSubscription(); };
  // activateConnect() calls this one directly and not through the worker, so it can run at the
  // same time as a connect there. Queued, it would wait behind the very connect it is meant to
  // stop.
  actions_.cancelPendingConnect = [c] { c->cancelPendingConnect(); };
  actions_.reconnect = [c, context] { c->reconnect(*context); };
  actions_.setAutoConnect = [c, context](bool on) { c->setAutoConnect(*context, on); };
  actions_.serviceLogs = [c, context] { return c->getServiceLogs(*context); };
  // The installed applications come through the services' bridge (set before the views bind).
  actions_.installedApps = [this, context]() -> Result<std::vector<InstalledAppInfo>> {
    // No bridge gives an empty list and not an error, so the bypass screen finishes loading as
    // usual.
    if (services_.bridge == nullptr) return std::vector<InstalledAppInfo>{};
    return services_.bridge->getInstalledApps(*context);
  };
}

// The status getters compose the card anew from the state and the present time, so there is no
// stored view to keep in step. Bindings notice a difference when `changed` is emitted, by
// SetState() or by the timer's new text.
QString MobileHomeModel::statusTitle() const { return Q(ComposeMobileStatusCard(state_, Now()).title); }
QString MobileHomeModel::statusSubtitle() const {
  return Q(ComposeMobileStatusCard(state_, Now()).subtitle);
}
QString MobileHomeModel::statusTone() const { return ToneName(ComposeMobileStatusCard(state_, Now()).tone); }
bool MobileHomeModel::networkSettingsButton() const {
  return ComposeMobileStatusCard(state_, Now()).networkSettingsButton;
}
bool MobileHomeModel::elapsedShown() const { return timer_->visible(); }
QString MobileHomeModel::elapsedText() const { return timer_->text(); }

QString MobileHomeModel::connectLabel() const {
  return Q(ComposeMobileConnectControl(state_, Now()).label);
}
bool MobileHomeModel::connectEnabled() const { return ComposeMobileConnectControl(state_, Now()).enabled; }
bool MobileHomeModel::busy() const { return ComposeMobileConnectControl(state_, Now()).busy; }
bool MobileHomeModel::healthy() const { return ComposeMobileConnectControl(state_, Now()).healthy; }
bool MobileHomeModel::warning() const { return ComposeMobileConnectControl(state_, Now()).warning; }

bool MobileHomeModel::gate() const {
  // A link waiting for confirmation or a refused permission lifts the gate even without a
  // subscription.
  return needsSubscription() && state_.status == S::disconnected && !pending() &&
         !state_.wasPermissionDenied;
}

QString MobileHomeModel::cardHeadline() const {
  // The missing subscription is tested first, so the expiry is judged only where there is
  // something to expire.
  if (!hasSubscription()) return QStringLiteral("Добавьте подписку");
  return expired() ? QStringLiteral("Подписка истекла") : QStringLiteral("Активна");
}

QString MobileHomeModel::cardDetail() const {
  if (!hasSubscription()) return QStringLiteral("Нажмите «Приложение Vantora» в боте или вставьте ссылку");
  if (expired()) {
    return QStringLiteral("Срок действия закончился. Продлите подписку в Telegram-боте Vantora");
  }
  // Either part may be missing. With a date and 12 days left the line is "до", the date, the
  // separator and the short text for 12 days; with neither it says that no term is given.
  QStringList parts;
  if (std::optional<QString> date = ui::subscription::formatSubscriptionExpiryDate(
          QtTime(state_.subscriptionExpiresAt))) {
    parts << QStringLiteral("до ") + *date;
  }
  // The present time converts from a real value, so this dereference cannot meet an empty
  // optional.
  std::optional<int> days =
      ui::subscription::getSubscriptionDaysRemaining(QtTime(state_.subscriptionExpiresAt), *QtTime(Now()));
  // Zero days is still shown; a negative count is left out.
  if (days && *days >= 0) parts << ui::subscription::formatDaysLeftShort(*days);
  return parts.isEmpty() ? QStringLiteral("Срок действия не указан") : parts.join(QStringLiteral(" · "));
}

QString MobileHomeModel::cardHeadlineTone() const {
  if (!hasSubscription()) return {};
  if (expired()) return QStringLiteral("error");
  std::optional<int> days =
      ui::subscription::getSubscriptionDaysRemaining(QtTime(state_.subscriptionExpiresAt), *QtTime(Now()));
  // The range includes both ends: 0 and 7 days give the warning, 8 gives no tone, and neither does
  // an unknown count. An expired subscription has already returned its error tone above.
  return days && *days >= 0 && *days <= 7 ? QStringLiteral("warning") : QString();
}

QString MobileHomeModel::maskedLink() const {
  std::optional<QString> link;
  if (state_.subscriptionUrl) link = Q(*state_.subscriptionUrl);
  return ui::subscription::maskSubscriptionUrl(link);
}

QString MobileHomeModel::expiryDate() const {
  return ui::subscription::formatSubscriptionExpiryDate(QtTime(state_.subscriptionExpiresAt))
      .value_or(QString());
}

QString MobileHomeModel::tileSubtitle() const {
  // The error goes before the date, so a failed refresh is not hidden behind the expiry of the
  // subscription still held.
  if (state_.subscriptionImportError) return QStringLiteral("Ошибка обновления · подробнее");
  QString date = expiryDate();
  return date.isEmpty() ? QStringLiteral("Открыть подписку") : QStringLiteral("до ") + date;
}

QString MobileHomeModel::importError() const { return Q(state_.subscriptionImportError.value_or("")); }

void MobileHomeModel::activateConnect() {
  // Composed once, so the enabled test and the action below belong to the same state and moment.
  MobileConnectControlView control = ComposeMobileConnectControl(state_, Now());
  // A tap can arrive after the state has moved on from what the button showed.
  if (!control.enabled) return;
  // Renewal opens a link and has no controller call behind it, so it does not go through the
  // action queue.
  if (control.action == ConnectAction::renew) return renew();
  // The cancel takes effect at once; the disconnect waits behind the connect it cancels.
  if (control.action == ConnectAction::cancelConnect && actions_.cancelPendingConnect) {
    actions_.cancelPendingConnect();
  }
  if (actions_.connect) Run([act = actions_.connect, action = control.action] { act(action); });
}

void MobileHomeModel::renew() {
  // Noted before the link is opened, so the watch is already running when the user comes back to
  // the app. applicationResumed() does nothing without this time.
  renew_opened_at_ = Now();
  std::function<void()> open = actions_.renew;
  // The owner's renewal action goes first, then the opener given to the model, then the platform's
  // launcher.
  if (!open) {
    std::function<bool(const QString&)> opener = open_url_;
    if (!opener) opener = &ui::update::UrlLauncherHelper::openUrl;
    // Holds its own copies of the opener and the link, because it runs off this thread.
    open = [opener, url = renewal_url_] { opener(url); };
  }
  // Whether the browser opened is not used.
  ui::support::RunOffThread<bool>(this, [open = std::move(open)] {
    open();
    return true;
  }, [](bool) {});
}

// Refreshes the subscription when the user returns after opening the renewal link. With the link
// opened at 12:00:00, a return at 12:05:00 refreshes, one at 12:05:10 is skipped as 10 seconds is
// under the spacing, and one at 12:05:30 refreshes again. A return at 12:31:00 is past the 30
// minutes and ends the watch; exactly 30 minutes still counts.
void MobileHomeModel::applicationResumed() {
  if (!renew_opened_at_) return;
  const WallTime now = Now();
  if (now - *renew_opened_at_ > kRenewWatch) {
    renew_opened_at_.reset();
    return;
  }
  if (last_resume_refresh_at_ && now - *last_resume_refresh_at_ < kResumeRefreshSpacing) return;
  // Stamped when the refresh is asked for and not when it ends, so quick returns do not pile up
  // requests behind a slow one.
  last_resume_refresh_at_ = now;
  Refresh([this] {
    // Once the subscription is no longer expired the watch has done its work, and later returns to
    // the app cost no request.
    if (!expired()) renew_opened_at_.reset();
    emit changed();
  });
}

bool MobileHomeModel::RenewalMode() const {
  // A connection that is still up, or an action in progress, keeps the normal control even after
  // the expiry.
  return expired() && state_.status != S::connected && !busy();
}

bool MobileHomeModel::supportLinkShown() const {
  // Offered in the simple mode, and only in a degraded or failed state that has neither an action
  // in progress nor a renewal to suggest.
  return !advanced() && !busy() && !RenewalMode() &&
         (state_.status == S::degraded || state_.status == S::error);
}

bool MobileHomeModel::customSettingsChip() const {
  // The settings may not be set yet; this getter and its neighbours then answer with a default.
  return settings_ != nullptr && !advanced() && settings_->settings().HasAdvancedCustomizations();
}

QString MobileHomeModel::transportProtocol() const {
  return settings_ == nullptr ? QStringLiteral("auto") : Q(settings_->settings().transport_protocol());
}

bool MobileHomeModel::strictKillSwitch() const {
  return settings_ != nullptr && settings_->settings().strict_kill_switch();
}

void MobileHomeModel::Notice(const char* key, const QString& text, int durationMs, const char* action) {
  // The action label can be Cyrillic, so the bytes are read as UTF-8.
  emit notice(QString::fromUtf8(key), text, durationMs, QString::fromUtf8(action));
}

void MobileHomeModel::checkForUpdate() {
  // One check at a time. The flag is cleared in `finish`, which therefore has to run on each way
  // out below.
  if (checking_update_) return;
  checking_update_ = true;
  emit changed();
  auto finish = [this] {
    checking_update_ = false;
    emit changed();
  };
  // Without a live controller no answer would come, so the failure is reported and the flag
  // cleared right here.
  if (!update_controller_ || update_controller_->isDisposed()) {
    Notice("mobile-update-check-failed-snack", QStringLiteral("Не удалось проверить обновления"), 3000);
    return finish();
  }
  update_controller_->checkForUpdates([this, finish] {
    const update::AndroidUpdateController& updates = *update_controller_;
    if (updates.status() == update::AndroidUpdateStatus::available && updates.updateInfo()) {
      // Kept until the user acts on it or dismisses it.
      Notice("mobile-update-available-snack",
             QStringLiteral("Доступно обновление: v") + ui::update::CardVersion(updates.updateInfo()->version()),
             0, "Обновить");
    } else {
      Notice("mobile-update-latest-snack", QStringLiteral("У вас последняя версия"), 3000);
    }
    finish();
  });
}

void MobileHomeModel::performUpdate() {
  // A disposed controller is still held after closeUpdates(), so the pointer test alone would not
  // be enough.
  if (update_controller_ && !update_controller_->isDisposed()) update_controller_->performUpdate();
}

void MobileHomeModel::requestPermission() {
  // Until an action is set the call does nothing. The function is copied into the queued call, so
  // the worker does not read actions_ while this thread may be assigning it.
  if (actions_.connect) Run([act = actions_.connect] { act(ConnectAction::requestPermission); });
}

void MobileHomeModel::openNetworkSettings() {
  if (actions_.openNetworkSettings) Run(actions_.openNetworkSettings);
}
void MobileHomeModel::selectNode(const QString& id, const QString& name) {
  if (actions_.selectNode) {
    // The texts are converted and copied here, because the references given by the caller are gone
    // by the time the worker runs.
    Run([act = actions_.selectNode, id = id.toStdString(), name = name.toStdString()] { act(id, name); });
  }
}

void MobileHomeModel::setStrictMode(bool strictMode) {
  if (actions_.setStrictMode) Run([act = actions_.setStrictMode, strictMode] { act(strictMode); });
}

void MobileHomeModel::openSystemSettings(const QString& method) {
  if (actions_.openSystemSettings) {
    Run([act = actions_.openSystemSettings, method = method.toStdString()] { act(method); });
  }
}

void MobileHomeModel::refresh() {
  Refresh([this] { emit refreshFinished(); });
}

void MobileHomeModel::Refresh(std::function<void()> then) {
  // Runs the refresh on the worker and then posts `then` to the model's thread. Without a refresh
  // action `then` still runs, so a view waiting for refreshFinished is not left hanging. A state
  // posted to the model during the refresh stands earlier in the queue and is applied before
  // `then` looks at it.
  Run([this, act = actions_.refresh, then = std::move(then)] {
    if (act) act();
    QMetaObject::invokeMethod(this, then, Qt::QueuedConnection);
  });
}

void MobileHomeModel::autoConnectAfterFirstFrame() {
  // Needs the settings to be set beforehand; without them there is no auto-connect at start.
  if (settings_ == nullptr || !settings_->settings().auto_connect()) return;
  if (state_.status == S::connected || state_.status == S::connecting || !hasSubscription()) return;
  // Asks for a connect outright and does not go through activateConnect(), where the button's
  // action of the moment might be a renewal or a cancel.
  if (actions_.connect) Run([act = actions_.connect] { act(ConnectAction::connect); });
}

void MobileHomeModel::SetSettings(ui::settings::SettingsService& settings) {
  // Held as a plain pointer, so the service must outlive its use here. Its changes are passed on
  // as the model's own, since several properties are derived from the settings.
  settings_ = &settings;
  connect(settings_, &ui::settings::SettingsService::changed, this, &MobileHomeModel::changed);
  emit changed();
}

bool MobileHomeModel::advanced() const {
  return settings_ != nullptr && settings_->settings().mode() == ui::settings::ClientMode::kAdvanced;
}

QString MobileHomeModel::nodeRowText() const {
  // The name is cleaned first; when nothing usable is left, the row reads as the automatic choice.
  std::optional<std::string> name = SanitizeNodeName(state_.selectedNodeName);
  return name ? Q(*name) : QStringLiteral("Автоматический выбор");
}

QString MobileHomeModel::advancedTileSubtitle() const {
  QString date = expiryDate();
  return date.isEmpty() ? QStringLiteral("Управление подпиской") : QStringLiteral("до ") + date;
}

void MobileHomeModel::confirmImport() {
  if (actions_.confirmImport) Run(actions_.confirmImport);
}
void MobileHomeModel::cancelImport() {
  if (actions_.cancelImport) Run(actions_.cancelImport);
}

QVariantMap MobileHomeModel::decideSave(const QString& field) const {
  // Decides and stores nothing; the view acts on the kind and passes the link to save() itself.
  // The masked link goes in with the field's text, so the decision can take into account what the
  // card shows.
  CardSaveDecision decision =
      DecideCardSave(field.toStdString(), hasSubscription(), maskedLink().toStdString());
  QString kind = decision.kind == CardSaveDecision::kRefuseEmpty ? QStringLiteral("empty")
                 : decision.kind == CardSaveDecision::kAlreadySaved ? QStringLiteral("saved")
                                                                     : QStringLiteral("save");
  return {{QStringLiteral("kind"), kind}, {QStringLiteral("link"), Q(decision.link)}};
}

void MobileHomeModel::save(const QString& link) {
  ++save_calls_;
  Run([this, act = actions_.save, link = link.toStdString(), bot = bot_handle_] {
    // An unset action counts as a failure with an empty reason, so that the view is not told of a
    // save that did not happen.
    std::optional<std::string> failure =
        act ? act(link) : std::optional<std::string>(std::string());
    // An empty message stands for success in saveFinished. The bot's name was copied into the
    // action, so the worker does not read the model's field for it.
    QString message = failure ? Q(formatMobileSubscriptionError(*failure, bot)) : QString();
    QMetaObject::invokeMethod(this, [this, message] { emit saveFinished(message); },
                              Qt::QueuedConnection);
  });
}

QString MobileHomeModel::clipboardText() const {
  QString text;
  // A reader given to the model replaces the system clipboard.
  if (read_clipboard_) {
    text = read_clipboard_();
  } else if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    text = clipboard->text();
  }
  // A link copied with a space or a line break around it would otherwise reach the link check with
  // them.
  return text.trimmed();
}

QString MobileHomeModel::clipboardSubscriptionLink() const {
  QString text = clipboardText();
  // Other clipboard contents come back as an empty text, so the view does not get unrelated text
  // to offer.
  return isSubscriptionLink(text) ? text : QString();
}

bool MobileHomeModel::isSubscriptionLink(const QString& text) const {
  return !text.isEmpty() && MobileSubscriptionManager::isValidVantoraSubscriptionUrl(text.toStdString());
}

QString MobileHomeModel::saveLabel(bool clipboardOffer) const {
  return Q(CardSaveLabel(clipboardOffer, hasSubscription()));
}

QString MobileHomeModel::detailsForm(double screenWidth) const {
  return DetailsFormForWidth(screenWidth) == DetailsForm::dialog ? QStringLiteral("dialog")
                                                                 : QStringLiteral("sheet");
}

void MobileHomeModel::SetServices(Services services) {
  // Stored first, because the feedback form, the login and the settings session made below take
  // their parts from it.
  services_ = std::move(services);
  // This form is kept by the model and shown or hidden by a flag; feedbackPage() makes separate
  // ones.
  feedback_ = MakeFeedback(true);
  connect(feedback_.get(), &ui::support_screen::FeedbackScreenController::closeRequested, this,
          &MobileHomeModel::hideFeedback);
  connect(feedback_.get(), &ui::support_screen::FeedbackScreenController::notice, this,
          [this](const QString& key, const QString& text, int ms) { emit notice(key, text, ms, QString()); });
  // The messenger login: one flow per opening, its link saved as a pasted one (a refusal stays
  // in the sheet, which shows it).
  login_ = std::make_unique<ui::support_screen::TelegramLoginLauncher>([this] {
    // Copied at each opening, so the callback set below belongs to this flow alone and the stored
    // options stay as given.
    ui::support_screen::TelegramLoginFlowController::Options options = services_.login;
    options.onSubscriptionUrl = [this, alive = QPointer<MobileHomeModel>(this)](
                                    const QString& link, std::function<void(std::optional<QString>)> done) {
      Run([this, alive, act = actions_.save, link = link.toStdString(), done = std::move(done)] {
        std::optional<std::string> failure = act ? act(link) : std::nullopt;
        QMetaObject::invokeMethod(this, [this, alive, failure, done] {
          if (!alive) return;
          // The flow hears the result first, on the model's thread; loginSaved follows only when
          // the link was stored.
          done(failure ? std::optional<QString>(Q(*failure)) : std::nullopt);
          if (!failure) emit loginSaved();
        }, Qt::QueuedConnection);
      });
    };
    return std::make_unique<ui::support_screen::TelegramLoginFlowController>(std::move(options));
  });
  // The settings pages get a plain pointer to this session, so it has to exist before the first of
  // them is made. The flag is handed to the worker, where the host is called.
  settings_session_ = std::make_unique<AndroidSettingsSession>([this](bool on) {
    if (actions_.setAutoConnect) Run([act = actions_.setAutoConnect, on] { act(on); });
  });
  emit changed();
}

// The feedback form: the home's link, the host's service log as last read (with the machine's own
// logs), no desktop session (its one-click diagnostics send the masked local log).
std::unique_ptr<ui::support_screen::FeedbackScreenController> MobileHomeModel::MakeFeedback(bool embedded) {
  // The form shares the text object itself and not its present contents, so a log that arrives
  // after the form was made is still seen.
  std::shared_ptr<QString> logs = service_logs_;
  return std::make_unique<ui::support_screen::FeedbackScreenController>(
      ui::support_screen::FeedbackScreenController::Options{
          .embedded = embedded,
          .subscriptionUrl = [this]() -> std::optional<QString> {
            // Read when the form asks, so it works with the subscription held at that moment.
            if (!hasSubscription()) return std::nullopt;
            return Q(*state_.subscriptionUrl);
          },
          .feedback = services_.feedback,
          .reports = services_.feedbackReports,
          .pickScreenshot = services_.pickScreenshot,
          .localLogs = [logs] {
            return ui::support::FeedbackService::collectLocalLogs(QStringLiteral("windows"), [logs] {
              // An empty text means no log has been read so far and is passed on as no log at all.
              return logs->isEmpty() ? std::nullopt : std::optional<QString>(*logs);
            });
          },
          .clock = clock_,
      });
}

QObject* MobileHomeModel::feedbackPage() {
  if (!feedback_) return nullptr;
  // Starts the read and does not wait for it; the page can be on screen before the log arrives in
  // the shared text.
  ReadServiceLogs();
  // Ownership passes from the smart pointer to the model as the parent. The page lives until
  // releasePage() gets it back or the model goes.
  QObject* page = MakeFeedback(false).release();
  page->setParent(this);
  return page;
}

void MobileHomeModel::openTelegramLogin() {
  if (login_) login_->open();
}

void MobileHomeModel::ReadServiceLogs() {
  // The form reads the host's log on the UI thread: it is fetched as the form opens, on the
  // worker, where the host is called.
  if (!actions_.serviceLogs) return;
  Run([read = actions_.serviceLogs, logs = service_logs_, this] {
    QString text = Q(read());
    // Assigned on the model's thread, where the form reads it, so the text needs no lock.
    QMetaObject::invokeMethod(this, [logs, text] { *logs = text; }, Qt::QueuedConnection);
  });
}

void MobileHomeModel::showFeedback() {
  ReadServiceLogs();
  feedback_shown_ = true;
  emit changed();
}

void MobileHomeModel::hideFeedback() {
  // The form is hidden and not destroyed, and showFeedback() brings back the same one.
  feedback_shown_ = false;
  emit changed();
}

void MobileHomeModel::openDiagnostics() {
  if (services_.openDiagnostics) services_.openDiagnostics();
}

void MobileHomeModel::sendSupportReport() {
  // A second press while a report is under way is ignored; FinishReport() clears the flag.
  if (sending_report_) return;
  sending_report_ = true;
  emit changed();
  // Taken now, on this thread, so the report carries the subscription held when the button was
  // pressed.
  const std::optional<QString> sub_id = ui::support::CrashReportService::extractSubId(
      hasSubscription() ? std::optional<QString>(Q(*state_.subscriptionUrl)) : std::nullopt);
  // A service for this one report; it goes when its answer has been handled.
  auto* service = new ui::support::SupportReportService(services_.reports, this);
  support::AndroidReportOptions options{.clientVersion = service->clientVersion().toStdString(),
                                        .fallbackFolder = services_.reportFolder,
                                        .now = Now()};
  // The report goes through three steps: the worker prepares the file, the model's thread uploads
  // it, and the answer ends in FinishReport(). The state is captured as a copy, because state_ may
  // change on this thread while the file is being written.
  Run([this, bridge = services_.bridge, ctx = ctx_, state = state_, options, sub_id, service] {
    const Context background = Context::Background();
    // Before Attach() there is no context, so a background one takes its place.
    support::AndroidReportFile file =
        support::PrepareAndroidReport(ctx ? *ctx : background, bridge, state, options);
    QMetaObject::invokeMethod(this, [this, file, sub_id, service] {
      support::UploadAndroidReport(*service, file, sub_id,
                                   [this, service](ui::support::SupportReportResult result) {
                                     // Deferred, because the service is what delivers this answer
                                     // and may still be running its own code.
                                     service->deleteLater();
                                     FinishReport(result);
                                   });
    }, Qt::QueuedConnection);
  });
}

void MobileHomeModel::FinishReport(const ui::support::SupportReportResult& result) {
  sending_report_ = false;
  emit changed();
  if (result.success && result.reportId) {
    Notice("mobile-report-sent-snack",
           QStringLiteral("Отчёт №") + QString::number(*result.reportId) +
               QStringLiteral(" отправлен — мы посмотрим"),
           8000);
    return;
  }
  // The three dialog fields are filled before reportFailed is emitted, since the view may read
  // them as soon as it gets the signal.
  report_dialog_path_ = result.reportPath.value_or(QString());
  report_dialog_text_ = result.message.value_or(QStringLiteral("Не удалось отправить отчёт."));
  // The hint about sharing by hand makes sense only when there is a file to share.
  if (!report_dialog_path_.isEmpty()) {
    report_dialog_text_ += QStringLiteral("\n\nМожно поделиться файлом отчёта вручную.");
  }
  // After a rate limit a retry at once would likely meet the same refusal, so none is offered.
  report_dialog_retry_ = !result.rateLimited;
  emit reportFailed();
}

void MobileHomeModel::shareReportFile(const QString& path) {
  MethodChannelMobilePlatformBridge* bridge = services_.bridge;
  if (bridge == nullptr || ctx_ == nullptr || path.isEmpty()) return;
  // Captures the bridge, the context and the path by value, so the action does not depend on the
  // model's fields.
  Run([bridge, ctx = ctx_, path = path.toStdString()] { bridge->shareReportFile(*ctx, path); });
}

void MobileHomeModel::notifyAndReconnectIfNeeded() {
  // While disconnected there is no tunnel to rebuild, so neither the notice nor the reconnect is
  // wanted.
  if (state_.status != S::connected && state_.status != S::connecting) return;
  Notice("mobile-settings-reconnect-snack", QStringLiteral("Настройки изменены. Переподключение..."), 2000);
  if (actions_.reconnect) Run(actions_.reconnect);
}

ui::settings::SettingsService& MobileHomeModel::EffectiveSettings() {
  // Without settings from outside the model makes its own, once. They are loaded before
  // SetSettings(), whose `changed` would otherwise make the views read unloaded values. Pages keep
  // references to this service, which is why the destructor deletes them first.
  if (settings_ == nullptr) {
    own_settings_ = std::make_unique<ui::settings::SettingsService>();
    own_settings_->Load();
    SetSettings(*own_settings_);
  }
  return *settings_;
}

QObject* MobileHomeModel::settingsController(bool embedded) {
  // The embedded controller is made once and handed out again on later calls, while a page of its
  // own gets a new one each time.
  if (embedded && embedded_settings_) return embedded_settings_;
  ui::settings_screen::SettingsScreenController::Options options{
      .settings = &EffectiveSettings(),
      .session = settings_session_.get(),
      .embedded = embedded,
      .version = services_.version.isEmpty()
                     ? QString::fromStdString(ui::version::resolveAppVersion())
                     : services_.version,
      .onOpenDiagnostics = services_.openDiagnostics,
  };
  if (embedded) {
    // Embedded in the shell: its report entry shows the feedback form on the support page and
    // its update check is the home's.
    options.onReportProblem = [this] { showFeedback(); };
    options.openSupport = [this] { emit supportRequested(); };
    options.onCheckForUpdate = [this] { checkForUpdate(); };
  } else {
    // A page of its own keeps its own update check (over the home's update controller) and has
    // no report entry of the home's.
    options.checkForUpdates = [this, alive = QPointer<MobileHomeModel>(this)](
                                  std::function<void(ui::settings_screen::UpdateCheckOutcome)> done) {
      using Kind = ui::settings_screen::UpdateCheckOutcome::Kind;
      // Answers at once when there is no live controller, so the page's check does not stay open.
      if (!update_controller_ || update_controller_->isDisposed()) return done({Kind::kFailed});
      update_controller_->checkForUpdates([this, alive, done] {
        // By the time the answer comes the model may be gone or the controller released; `alive`
        // is tested first because the second test reads a member.
        if (!alive || !update_controller_) return;
        const update::AndroidUpdateController& updates = *update_controller_;
        if (updates.status() == update::AndroidUpdateStatus::available && updates.updateInfo()) {
          return done({Kind::kAvailable, ui::update::CardVersion(updates.updateInfo()->version())});
        }
        done({Kind::kUpToDate});
      });
    };
  }
  // A child of the model, so the callbacks above that capture `this` do not outlive it in normal
  // use.
  auto* made = new ui::settings_screen::SettingsScreenController(std::move(options), this);
  if (embedded) embedded_settings_ = made;
  return made;
}

QString MobileHomeModel::appBypassSubtitle() const {
  if (settings_ == nullptr || settings_->settings().app_bypass_list().empty()) {
    return QStringLiteral("Серверные банки и госсервисы направляются напрямую");
  }
  const auto& apps = settings_->settings().app_bypass_list();
  // Entries starting with "!" are not counted as the user's own: "a.b", "!c.d" and "e.f" give 2. A
  // list holding nothing but such entries is not empty and so shows a count of 0.
  const auto own = std::ranges::count_if(apps, [](const std::string& a) { return !a.starts_with('!'); });
  return QStringLiteral("Добавлено своих приложений: ") + QString::number(own);
}

QString MobileHomeModel::domainBypassSubtitle() const {
  if (settings_ == nullptr || settings_->settings().custom_bypass_domains().empty()) {
    return QStringLiteral("Российские сервисы и домены .ru направляются напрямую");
  }
  return QStringLiteral("Добавлено своих сайтов: ") +
         QString::number(settings_->settings().custom_bypass_domains().size());
}

QObject* MobileHomeModel::appBypassModel() {
  // The installed applications are read on the worker, where the host is called.
  AppBypassModel::AsyncLoader loader;
  // With no action the loader stays empty, and the page's load() then answers itself with an empty
  // list.
  if (actions_.installedApps) {
    loader = [this, read = actions_.installedApps](AppBypassModel::LoadDone done) {
      Run([this, read, done = std::move(done)] {
        Result<std::vector<InstalledAppInfo>> apps = read();
        // The loader's contract asks for the answer on the page's thread, hence the second hop. If
        // the page was closed meanwhile, its own check drops the answer.
        QMetaObject::invokeMethod(this, [done, apps = std::move(apps)] { done(apps); },
                                  Qt::QueuedConnection);
      });
    };
  }
  // The recommended packages are copied in here, so a profile that arrives later does not alter a
  // page already open.
  auto* model = new AppBypassModel(EffectiveSettings(), server_apps_, std::move(loader), this);
  // The page has written the settings by the time it signals, so a reconnect started here picks up
  // the new list.
  connect(model, &AppBypassModel::settingsChanged, this, &MobileHomeModel::notifyAndReconnectIfNeeded);
  return model;
}

QObject* MobileHomeModel::domainBypassModel() {
  auto* model = new DomainBypassModel(EffectiveSettings(), this);
  connect(model, &DomainBypassModel::settingsChanged, this, &MobileHomeModel::notifyAndReconnectIfNeeded);
  return model;
}

void MobileHomeModel::releasePage(QObject* page) {
  // Takes back only pages this model owns. The embedded settings controller is spared because it
  // is reused, and deleting it would leave embedded_settings_ dangling. The deletion is deferred,
  // so a handler of the page that is still running can finish.
  if (page != nullptr && page->parent() == this && page != embedded_settings_) page->deleteLater();
}

}  // namespace vantora::mobile::views
