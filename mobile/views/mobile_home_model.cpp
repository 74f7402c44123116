// The Android home's view model over the controller's state.
#include "mobile/views/mobile_home_model.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QTimer>

#include "mobile/screens/subscription_compose.h"
#include "mobile/views/mobile_text.h"
#include "ui/settings/settings_service.h"
#include "ui/subscription/subscription_card_helper.h"
#include "ui/widgets/connection_timer_model.h"

namespace vantora::mobile::views {
namespace {

using S = MobileConnectionStatus;

std::optional<QDateTime> QtTime(const std::optional<WallTime>& time) {
  if (!time) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

QString ToneName(StatusTone tone) {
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

}  // namespace

MobileHomeModel::MobileHomeModel(QObject* parent) : QObject(parent) {
  SetClock(Clock::System());
  worker_context_ = new QObject;
  worker_context_->moveToThread(&worker_);
  connect(&worker_, &QThread::finished, worker_context_, &QObject::deleteLater);
  worker_.start();
}

// Waits for the action that runs; the ones still queued are dropped.
MobileHomeModel::~MobileHomeModel() {
  worker_.quit();
  worker_.wait();
}

void MobileHomeModel::startUpdates() {
  if (!updater_options_ || (update_controller_ && !update_controller_->isDisposed())) return;
  update_banner_.reset();
  update_controller_ = std::make_unique<update::AndroidUpdateController>(
      std::make_shared<update::AndroidApkUpdater>(*updater_options_));
  update_banner_ = std::make_unique<AndroidUpdateBannerModel>(update_controller_.get());
  emit updateBannerChanged();
}

void MobileHomeModel::closeUpdates() {
  if (update_controller_) update_controller_->dispose();
}

void MobileHomeModel::Run(std::function<void()> action) {
  QMetaObject::invokeMethod(worker_context_, std::move(action), Qt::QueuedConnection);
}

void MobileHomeModel::SetClock(Clock& clock) {
  clock_ = &clock;
  timer_ = std::make_unique<ui::widgets::ConnectionTimer>(clock_, QStringLiteral("ru"));
  connect(timer_.get(), &ui::widgets::ConnectionTimer::textChanged, this, &MobileHomeModel::changed);
  timer_->setConnectedSince(QtTime(ComposeMobileStatusCard(state_, Now()).timerStart));
}

WallTime MobileHomeModel::Now() const { return clock_->Now(); }

void MobileHomeModel::SetState(const MobileVpnState& state) {
  const bool back = state.status == S::connected && was_degraded_;
  if (state.status == S::degraded) was_degraded_ = true;
  if (state.status == S::connected || state.status == S::disconnected) was_degraded_ = false;
  state_ = state;
  timer_->setConnectedSince(QtTime(ComposeMobileStatusCard(state_, Now()).timerStart));
  emit changed();
  if (back) emit reconnected();
  // The dialog is decided after the frame that shows this state.
  if (import_prompt_.OnState(state_)) QTimer::singleShot(0, this, &MobileHomeModel::AfterFrame);
}

void MobileHomeModel::AfterFrame() {
  switch (import_prompt_.AfterFrame(state_, true)) {
    case ImportPromptStep::none: break;
    case ImportPromptStep::dropDuplicate: cancelImport(); break;
    case ImportPromptStep::showDialog: emit importDialogRequested(); break;
  }
}

void MobileHomeModel::Attach(MobileVpnController& controller, const Context& ctx) {
  SetState(controller.state());
  // The model outlives the controller's use: its worker ends in its destructor, and what it
  // posts to a deleted model is dropped.
  controller.listen([this](const MobileVpnState& state) {
    QMetaObject::invokeMethod(this, [this, state] { SetState(state); }, Qt::QueuedConnection);
  });
  MobileVpnController* c = &controller;
  const Context* context = &ctx;
  actions_.connect = [c, context](ConnectAction action) {
    switch (action) {
      case ConnectAction::connect: c->connect(*context); break;
      case ConnectAction::requestPermission:
        if (c->prepareVpn(*context)) c->connect(*context);
        break;
      case ConnectAction::cancelConnect:
      case ConnectAction::disconnect: c->disconnect(*context); break;
      case ConnectAction::retry: c->retryConnection(*context); break;
      case ConnectAction::renew:  // the owner's renewal action
      case ConnectAction::none: break;
    }
  };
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
}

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
  return needsSubscription() && state_.status == S::disconnected && !pending() &&
         !state_.wasPermissionDenied;
}

QString MobileHomeModel::gateTitle() const {
  return expired() ? QStringLiteral("Подписка истекла") : QStringLiteral("Добавьте подписку");
}

QString MobileHomeModel::cardHeadline() const {
  if (!hasSubscription()) return QStringLiteral("Добавьте подписку");
  return expired() ? QStringLiteral("Подписка истекла") : QStringLiteral("Активна");
}

QString MobileHomeModel::cardDetail() const {
  if (!hasSubscription()) return QStringLiteral("Нажмите «Приложение Vantora» в боте или вставьте ссылку");
  if (expired()) {
    return QStringLiteral("Срок действия закончился. Продлите подписку в Telegram-боте Vantora");
  }
  QStringList parts;
  if (std::optional<QString> date = ui::subscription::formatSubscriptionExpiryDate(
          QtTime(state_.subscriptionExpiresAt))) {
    parts << QStringLiteral("до ") + *date;
  }
  std::optional<int> days =
      ui::subscription::getSubscriptionDaysRemaining(QtTime(state_.subscriptionExpiresAt), *QtTime(Now()));
  if (days && *days >= 0) parts << ui::subscription::formatDaysLeftShort(*days);
  return parts.isEmpty() ? QStringLiteral("Срок действия не указан") : parts.join(QStringLiteral(" · "));
}

QString MobileHomeModel::cardHeadlineTone() const {
  if (!hasSubscription()) return {};
  if (expired()) return QStringLiteral("error");
  std::optional<int> days =
      ui::subscription::getSubscriptionDaysRemaining(QtTime(state_.subscriptionExpiresAt), *QtTime(Now()));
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
  if (state_.subscriptionImportError) return QStringLiteral("Ошибка обновления · подробнее");
  QString date = expiryDate();
  return date.isEmpty() ? QStringLiteral("Открыть подписку") : QStringLiteral("до ") + date;
}

QString MobileHomeModel::importError() const { return Q(state_.subscriptionImportError.value_or("")); }

void MobileHomeModel::activateConnect() {
  MobileConnectControlView control = ComposeMobileConnectControl(state_, Now());
  if (!control.enabled) return;
  if (control.action == ConnectAction::renew) {
    renew();
  } else if (actions_.connect) {
    Run([act = actions_.connect, action = control.action] { act(action); });
  }
}

void MobileHomeModel::renew() {
  if (actions_.renew) actions_.renew();
}

void MobileHomeModel::requestPermission() {
  if (actions_.connect) Run([act = actions_.connect] { act(ConnectAction::requestPermission); });
}

void MobileHomeModel::openNetworkSettings() {
  if (actions_.openNetworkSettings) Run(actions_.openNetworkSettings);
}
void MobileHomeModel::selectNode(const QString& id, const QString& name) {
  if (actions_.selectNode) {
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
  Run([this, act = actions_.refresh] {
    if (act) act();
    QMetaObject::invokeMethod(this, [this] { emit refreshFinished(); }, Qt::QueuedConnection);
  });
}

void MobileHomeModel::autoConnectAfterFirstFrame() {
  if (settings_ == nullptr || !settings_->settings().auto_connect()) return;
  if (state_.status == S::connected || state_.status == S::connecting || !hasSubscription()) return;
  if (actions_.connect) Run([act = actions_.connect] { act(ConnectAction::connect); });
}

void MobileHomeModel::SetSettings(ui::settings::SettingsService& settings) {
  settings_ = &settings;
  connect(settings_, &ui::settings::SettingsService::changed, this, &MobileHomeModel::changed);
  emit changed();
}

bool MobileHomeModel::advanced() const {
  return settings_ != nullptr && settings_->settings().mode() == ui::settings::ClientMode::kAdvanced;
}

QString MobileHomeModel::nodeRowText() const {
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
    std::optional<std::string> failure =
        act ? act(link) : std::optional<std::string>(std::string());
    QString message = failure ? Q(formatMobileSubscriptionError(*failure, bot)) : QString();
    QMetaObject::invokeMethod(this, [this, message] { emit saveFinished(message); },
                              Qt::QueuedConnection);
  });
}

QString MobileHomeModel::clipboardText() const {
  QString text;
  if (read_clipboard_) {
    text = read_clipboard_();
  } else if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    text = clipboard->text();
  }
  return text.trimmed();
}

QString MobileHomeModel::clipboardSubscriptionLink() const {
  QString text = clipboardText();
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

}  // namespace vantora::mobile::views
