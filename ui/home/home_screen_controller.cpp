#include "ui/home/home_screen_controller.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>

#include "client/runtime/profile/subscription/link_policy.h"
#include "ui/home/home_session_client.h"
#include "ui/settings/settings_service.h"
#include "ui/subscription/subscription_card_helper.h"
#include "ui/vuru/vuru_subscription_validator.h"
#include "ui/widgets/connection_timer_model.h"

namespace vantora::ui::home {
namespace {

using State = vuru::VuruConnectionStatus;
using Validator = vuru::VuruSubscriptionValidator;

QString Tx(const char* utf8) { return QString::fromUtf8(utf8); }

constexpr char kMsgSaveLinkFirst[] = "Сначала вставьте и сохраните ссылку подписки";
constexpr char kMsgExpiredRenew[] = "Подписка истекла — продлите в боте";
constexpr char kMsgSaved[] = "Подписка сохранена";
constexpr char kMsgCardPrompt[] = "Нажмите «Приложение Vantora» в боте или вставьте ссылку";
constexpr char kMsgStopUnconfirmed[] = "Остановка не подтверждена. Сохраните отчёт для поддержки.";
// The retries of a restore: a subscription held (or a session running) is worth five reads.
constexpr int kRestoreAttemptsHeld = 5;
constexpr std::chrono::minutes kRenewWatch{30};
constexpr std::chrono::seconds kRenewRefreshSpacing{20};

QString PrimaryDomain() {
  const std::string_view domain = profile::subscription::PrimaryServiceDomain();
  return QString::fromUtf8(domain.data(), static_cast<qsizetype>(domain.size()));
}

QUrl ServiceUrl(const char* path) { return QUrl(Tx("https://") + PrimaryDomain() + Tx(path)); }

// The first start argument that is a deep link: only the two exact spellings of the scheme.
std::optional<QString> StartDeepLink(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    const QString trimmed = argument.trimmed();
    if (trimmed.startsWith(u"vantora://") || trimmed.startsWith(u"VANTORA://")) return trimmed;
  }
  return std::nullopt;
}

}  // namespace

HomeScreenController::HomeScreenController(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      healthy_ticker_(options_.clock),
      restore_wait_(options_.clock),
      timer_(new widgets::ConnectionTimer(options_.clock, QStringLiteral("ru"), this)) {
  if (options_.renewalUrl.isEmpty()) options_.renewalUrl = QUrl(Tx(VANTORA_RENEWAL_URL));
  if (options_.renewalUrl.isEmpty()) options_.renewalUrl = ServiceUrl("/bot");
  if (options_.installerUrl.isEmpty()) {
    options_.installerUrl = ServiceUrl("/client/windows/vantora-vuru-setup.exe");
  }
  status_ = options_.client->getStatus();
  QObject::connect(&Settings(), &settings::SettingsService::changed, this,
                   &HomeScreenController::Repaint);
  QObject::connect(options_.client, &HomeSessionClient::statusChanged, this,
                   &HomeScreenController::HandleStatusUpdate);
  Repaint();
}

HomeScreenController::~HomeScreenController() = default;

QObject* HomeScreenController::connectionTimer() const { return timer_; }

// The constructor has already chosen the settings (given, or an own service).
const settings::ClientSettings& HomeScreenController::CurrentSettings() const {
  return (options_.settings != nullptr ? *options_.settings : *own_settings_).settings();
}

QString HomeScreenController::transportProtocol() const {
  return QString::fromStdString(CurrentSettings().transport_protocol());
}

bool HomeScreenController::strictKillSwitch() const {
  return CurrentSettings().strict_kill_switch();
}

settings::SettingsService& HomeScreenController::Settings() {
  if (options_.settings != nullptr) return *options_.settings;
  if (!own_settings_) own_settings_ = std::make_unique<settings::SettingsService>();
  return *own_settings_;
}

QDateTime HomeScreenController::Now() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      options_.clock->Now().time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

QString HomeScreenController::MaskedLink() const {
  return subscription_ ? subscription::maskSubscriptionUrl(subscription_->url) : QString();
}

QString HomeScreenController::linkHint() { return PrimaryDomain() + Tx("/sub/..."); }

QString HomeScreenController::importMaskedLink() const {
  return import_link_ ? subscription::maskSubscriptionUrl(*import_link_) : QString();
}

void HomeScreenController::setLinkText(const QString& text) {
  if (text == link_text_) return;
  link_text_ = text;
  // Any edit of the field puts the previous outcome aside.
  subscription_error_.reset();
  subscription_notice_.reset();
  Repaint();
}

void HomeScreenController::Repaint() {
  const settings::ClientSettings& settings = Settings().settings();
  HomeInputs in;
  in.status = status_;
  in.subscription = subscription_;
  in.simpleMode = settings.mode() == settings::ClientMode::kSimple;
  in.hasAdvancedCustomizations = settings.HasAdvancedCustomizations();
  in.editingSubscription = editing_;
  in.savingSubscription = saving_;
  in.connectBusy = connect_busy_;
  in.releasingProtection = releasing_;
  in.closingConflictingApp = closing_conflicting_app_;
  in.hasClipboardOffer = link_text_.trimmed().isEmpty() && clipboard_link_.has_value();
  in.subscriptionError = subscription_error_;
  in.subscriptionNotice = subscription_notice_;
  in.releaseError = release_error_;
  in.healthySince = healthy_since_;
  in.now = Now();
  content_ = ComposeHome(in);
  view_ = MakeHomeView(content_, in);
  timer_->setConnectedSince(content_.showConnectionTimer ? status_.connectedSince : std::nullopt);
  emit viewChanged();
}

// ---- start and status ----

void HomeScreenController::initData() {
  if (!Settings().isLoaded()) Settings().Load();
  status_ = options_.client->getStatus();
  TrackConnection(status_);
  subscription_ = options_.client->getSubscription();
  editing_ = !subscription_.has_value();
  if (subscription_ && link_text_.isEmpty()) link_text_ = MaskedLink();
  Repaint();
  if (Settings().settings().auto_connect() && status_.status == State::kDisconnected &&
      subscription_ && !subscription_->isExpired(Now())) {
    ConnectWithSettings(false, nullptr);
  }
  CheckServiceCrash();
}

void HomeScreenController::CheckServiceCrash() {
  if (!options_.checkServiceCrash) return;
  options_.checkServiceCrash(subscription_ ? std::optional<QString>(subscription_->url)
                                           : std::nullopt);
}

void HomeScreenController::HandleStatusUpdate(const vuru::VuruVpnStatus& next) {
  const vuru::VuruVpnStatus prev = status_;
  status_ = next;
  TrackConnection(next);
  Repaint();
  if (prev.status == State::kDegraded && next.status == State::kConnected &&
      next.isConnectedAndHealthy(Now())) {
    emit snack(Tx("Подключение восстановлено — интернет защищён"), Tx("vuru-reconnected-snack"),
               4000);
  }
  const bool transition =
      (prev.status == State::kError && next.status != State::kError) ||
      (prev.status == State::kReconnecting && next.status == State::kConnected) ||
      (prev.status == State::kDisconnected && next.status == State::kConnected);
  const bool missing = !subscription_ && (!last_restore_at_ || last_restore_at_->secsTo(Now()) >=
                                                                   kRestoreSpacing.count());
  if (!restoring_ && (transition || missing)) {
    last_restore_at_ = Now();
    RestoreSubscriptionState();
  }
  if (prev.status != State::kConnected && next.status == State::kConnected) CheckServiceCrash();
}

void HomeScreenController::TrackConnection(const vuru::VuruVpnStatus& status) {
  if (status.isConnectedAndHealthy(Now())) {
    if (!healthy_since_) healthy_since_ = Now();
    if (!healthy_ticker_.pending()) ArmHealthyTicker();
    return;
  }
  healthy_since_.reset();
  healthy_ticker_.Stop();
}

void HomeScreenController::ArmHealthyTicker() {
  healthy_ticker_.Start(kHealthyRepaintPeriod, [this] {
    ArmHealthyTicker();
    Repaint();
  });
}

void HomeScreenController::RestoreSubscriptionState() {
  if (restoring_) return;
  restoring_ = true;
  const int attempts =
      subscription_ || status_.status != State::kDisconnected ? kRestoreAttemptsHeld : 1;
  RestoreAttempt(0, attempts);
}

void HomeScreenController::RestoreAttempt(int attempt, int attempts) {
  std::optional<vuru::VuruSubscription> found = options_.client->getSubscription();
  if (found || attempt + 1 >= attempts) return FinishRestore(std::move(found));
  // 100, 200, 400 and 800 ms between the five reads.
  restore_wait_.Start(std::chrono::milliseconds(100 << attempt),
                      [this, attempt, attempts] { RestoreAttempt(attempt + 1, attempts); });
}

void HomeScreenController::FinishRestore(std::optional<vuru::VuruSubscription> found) {
  const bool restored = found.has_value();
  status_ = options_.client->getStatus();
  TrackConnection(status_);
  if (found) {
    subscription_ = std::move(found);
    editing_ = false;
    if (link_text_.isEmpty() || link_text_ == Tx(kMsgCardPrompt)) link_text_ = MaskedLink();
  }
  restoring_ = false;
  Repaint();
  if (restored) CheckServiceCrash();
}

void HomeScreenController::applicationResumed() {
  checkClipboardForSubscription();
  if (renew_opened_at_) {
    const QDateTime now = Now();
    if (renew_opened_at_->secsTo(now) <= std::chrono::seconds(kRenewWatch).count()) {
      if (!last_renew_refresh_at_ ||
          last_renew_refresh_at_->secsTo(now) > kRenewRefreshSpacing.count()) {
        last_renew_refresh_at_ = now;
        refreshSubscription();
      }
    } else {
      renew_opened_at_.reset();
    }
  }
  if (healthy_since_) Repaint();
}

// ---- deep links ----

void HomeScreenController::firstFrameDrawn() {
  if (start_link_handled_) return;
  start_link_handled_ = true;
  if (std::optional<QString> link = StartDeepLink(options_.startArguments)) {
    handleDeepLinkImport(*link);
  }
}

void HomeScreenController::handleDeepLinkImport(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || trimmed.startsWith(Tx(kDeepLinkTestCrash))) return;
  if (!Validator::isValidVantoraSubscriptionUrl(trimmed)) {
    subscription_error_ = Tx("Неверный формат ссылки. Требуется HTTPS-ссылка на домен Vantora");
    subscription_notice_.reset();
    return Repaint();
  }
  // A second link that arrives while the first waits for an answer is dropped.
  if (importing_deep_link_) return;
  std::optional<QString> link = Validator::normalizeSubscriptionUrl(trimmed);
  if (!link) return;
  importing_deep_link_ = true;
  import_link_ = std::move(link);
  Repaint();
}

void HomeScreenController::answerImport(bool confirmed) {
  if (!import_link_) return;
  const QString link = *import_link_;
  import_link_.reset();
  if (confirmed) {
    link_text_ = link;
    SaveLink(link);
  }
  importing_deep_link_ = false;
  Repaint();
}

// ---- the subscription link ----

void HomeScreenController::SaveLink(const QString& link) {
  saving_ = true;
  subscription_error_.reset();
  subscription_notice_.reset();
  Repaint();
  std::expected<vuru::VuruSubscription, QString> saved = options_.client->saveSubscription(link);
  saving_ = false;
  if (!saved) {
    const QString reason = saved.error().isEmpty() ? Tx("Неверный формат ссылки") : saved.error();
    subscription_error_ = HumanizeSubscriptionError(reason);
    return Repaint();
  }
  subscription_ = std::move(*saved);
  editing_ = false;
  link_text_ = MaskedLink();
  subscription_notice_ = Tx(kMsgSaved);
  emit linkFocusReleased();
  Repaint();
}

void HomeScreenController::requestTelegramLogin() {
  if (saving_) return;
  emit telegramLoginRequested();
}

QString HomeScreenController::saveLoginLink(const QString& link) {
  link_text_ = link;
  SaveLink(link);
  return subscription_error_.value_or(QString());
}

void HomeScreenController::saveSubscription() {
  const QString text = link_text_.trimmed();
  if (text.isEmpty()) {
    subscription_error_ = Tx("Вставьте ссылку подписки Vantora");
    subscription_notice_.reset();
    return Repaint();
  }
  if (subscription_ && text == MaskedLink()) {
    editing_ = false;
    subscription_notice_ = Tx(kMsgSaved);
    subscription_error_.reset();
    emit linkFocusReleased();
    return Repaint();
  }
  SaveLink(text);
}

void HomeScreenController::saveFromCard() {
  if (link_text_.trimmed().isEmpty() && clipboard_link_) link_text_ = *clipboard_link_;
  saveSubscription();
}

void HomeScreenController::refreshSubscription() {
  if (!subscription_) return;
  saving_ = true;
  subscription_error_.reset();
  subscription_notice_.reset();
  Repaint();
  auto result = options_.client->updateSubscription();
  saving_ = false;
  const bool session_up =
      status_.status == State::kConnected || status_.status == State::kConnecting;
  if (!result) {
    const QString text = result.error().Text();
    subscription_error_ = HumanizeSubscriptionError(text);
    Repaint();
    const QString lower = text.toLower();
    if (session_up &&
        (lower.contains(u"expired") || lower.contains(u"revoked") || lower.contains(u"410"))) {
      options_.client->disconnect(nullptr);
    }
    return;
  }
  const bool expired = result->has_value() && (*result)->isExpired(Now());
  if (result->has_value()) subscription_ = **result;
  if (subscription_ && !editing_) link_text_ = MaskedLink();
  if (expired) {
    subscription_error_ = Tx(kMsgExpiredRenew);
  } else {
    subscription_notice_ = Tx("Подписка обновлена");
  }
  Repaint();
  if (expired && session_up) options_.client->disconnect(nullptr);
}

void HomeScreenController::toggleEditingSub() {
  editing_ = !editing_;
  if (editing_ && subscription_) link_text_ = MaskedLink();
  subscription_error_.reset();
  subscription_notice_.reset();
  Repaint();
}

void HomeScreenController::collapseEditor() {
  editing_ = false;
  // An error line keeps the editor shown; collapsing it is dismissing the error too, or a link
  // refused before (a rejected deep link) would hold the card open for good.
  subscription_error_.reset();
  Repaint();
}

QString HomeScreenController::ReadClipboard() const {
  if (options_.readClipboard) return options_.readClipboard();
  const QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard != nullptr ? clipboard->text() : QString();
}

void HomeScreenController::checkClipboardForSubscription() {
  const QString text = ReadClipboard().trimmed();
  std::optional<QString> candidate;
  if (!text.isEmpty() && Validator::isValidVantoraSubscriptionUrl(text)) candidate = text;
  if (candidate == clipboard_link_) return;
  clipboard_link_ = std::move(candidate);
  Repaint();
}

void HomeScreenController::pasteFromClipboard() {
  const QString text = ReadClipboard().trimmed();
  if (text.isEmpty()) return;
  link_text_ = text;
  subscription_error_.reset();
  subscription_notice_.reset();
  if (Validator::isValidVantoraSubscriptionUrl(text)) clipboard_link_ = text;
  Repaint();
}

void HomeScreenController::clearLink() {
  link_text_.clear();
  subscription_error_.reset();
  subscription_notice_.reset();
  Repaint();
}

void HomeScreenController::OpenUrl(const QUrl& url) const {
  if (options_.openUrl) return options_.openUrl(url);
  QDesktopServices::openUrl(url);
}

void HomeScreenController::renewSubscription() {
  renew_opened_at_ = Now();
  last_renew_refresh_at_.reset();
  OpenUrl(options_.renewalUrl);
}

void HomeScreenController::openDateAndTimeSettings() { OpenUrl(options_.dateTimeSettingsUrl); }

void HomeScreenController::openRepairDownload() { OpenUrl(options_.installerUrl); }

// ---- connect, release, conflicts ----

void HomeScreenController::ConnectWithSettings(bool ignore_conflict, std::function<void()> done) {
  options_.client->connect(Settings().settings(), ignore_conflict, std::move(done));
}

void HomeScreenController::pressConnectControl() {
  if (!content_.connect.enabled) return;
  if (content_.connect.renews) return renewSubscription();
  handleConnectToggle();
}

void HomeScreenController::handleConnectToggle() {
  if (connect_busy_) return;
  release_error_.reset();
  Repaint();
  QPointer<HomeScreenController> self(this);
  auto clear_busy = [self] {
    if (self == nullptr) return;
    self->connect_busy_ = false;
    self->Repaint();
  };
  if (status_.conflictWarning) {
    connect_busy_ = true;
    Repaint();
    return ConnectWithSettings(true, clear_busy);
  }
  switch (status_.status) {
    case State::kConnected:
    case State::kConnecting:
    case State::kReconnecting:
      return options_.client->disconnect(nullptr);
    case State::kDegraded:
      return options_.client->retryConnection(nullptr);
    default:
      break;
  }
  if (status_.isProtected()) {
    if (!subscription_) {
      subscription_error_ = Tx(kMsgSaveLinkFirst);
      emit linkFocusRequested();
      return Repaint();
    }
    return ProtectedReconnect();
  }
  if (!subscription_) {
    if (link_text_.trimmed().isEmpty()) {
      subscription_error_ = Tx(kMsgSaveLinkFirst);
      emit linkFocusRequested();
      return Repaint();
    }
    saveSubscription();
    if (!subscription_) return;
  }
  if (subscription_->isExpired(Now())) {
    subscription_error_ = Tx(kMsgExpiredRenew);
    return Repaint();
  }
  connect_busy_ = true;
  Repaint();
  ConnectWithSettings(false, clear_busy);
}

void HomeScreenController::ProtectedReconnect() {
  connect_busy_ = true;
  Repaint();
  QPointer<HomeScreenController> self(this);
  auto connect = [self] {
    if (self == nullptr) return;
    self->ConnectWithSettings(false, [self] {
      if (self == nullptr) return;
      self->connect_busy_ = false;
      self->Repaint();
    });
  };
  // Leftover state from a stop the host could not prove is cleared first.
  if (!status_.cleanupVerified) return options_.client->disconnect(connect);
  connect();
}

void HomeScreenController::handleReleaseProtection() {
  if (releasing_) return;
  releasing_ = true;
  release_error_.reset();
  Repaint();
  QPointer<HomeScreenController> self(this);
  auto finish = [self](std::optional<vuru::VuruVpnException> failure) {
    if (self == nullptr) return;
    self->releasing_ = false;
    self->release_error_.reset();
    if (failure) self->release_error_ = failure->Text();
    self->Repaint();
  };
  auto release = [self, finish] {
    if (self == nullptr) return;
    self->options_.client->releaseProtection(finish);
  };
  const bool strict_reconnect =
      status_.status == State::kReconnecting && status_.strictMode && status_.protectionActive;
  if (!strict_reconnect && status_.cleanupVerified) return release();
  options_.client->disconnect([self, finish, release] {
    if (self == nullptr) return;
    const vuru::VuruVpnStatus now = self->options_.client->getStatus();
    if (!now.cleanupVerified) {
      const QString message = now.errorMessage && !now.errorMessage->isEmpty()
                                  ? *now.errorMessage
                                  : Tx(kMsgStopUnconfirmed);
      return finish(vuru::VuruVpnException{QStringLiteral("vuru_cleanup_unconfirmed"), message,
                                           std::nullopt});
    }
    release();
  });
}

void HomeScreenController::handleCloseConflictingAppAndConnect() {
  if (closing_conflicting_app_) return;
  closing_conflicting_app_ = true;
  Repaint();
  QPointer<HomeScreenController> self(this);
  options_.client->closeConflictingAppAndConnect(
      Settings().settings(), [self](conflicts::ConflictResolutionResult result) {
        if (self == nullptr) return;
        if (!result.closed) {
          const QString text = result.message.value_or(result.error.value_or(QString()));
          if (!text.isEmpty()) emit self->snack(text, QString(), 5000);
        }
        self->closing_conflicting_app_ = false;
        self->Repaint();
      });
}

void HomeScreenController::connectAnyway() { ConnectWithSettings(true, nullptr); }

void HomeScreenController::recheckConflict() { options_.client->recheckConflict(nullptr); }

}  // namespace vantora::ui::home
