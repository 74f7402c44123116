/*
 * Runs the update check in the background and folds its outcome into one UpdateState, from which
 * the banner model derives the card's texts, colours and buttons. A check moves the state to
 * checking, and the handed-back answer then replaces or amends it; both steps emit changed, which
 * the model forwards as its own signal. The model keeps no copy of the state and reads it from the
 * controller on demand, so the controller must outlive it. The only data of its own is the notice
 * under the card and the timer that clears it.
 */
#include "ui/update/update_controller.h"

#include <QClipboard>
#include <QColor>
#include <QGuiApplication>
#include <QtConcurrent/QtConcurrent>

#include "ui/update/hand_back.h"
#include "ui/update/update_card_text.h"
#include "ui/update/url_launcher.h"

namespace vantora::ui::update {

QString ToString(UpdateStatus status) {
  // Indexed by the enum's numeric value, so the order must follow UpdateStatus and a new status
  // needs a name here; otherwise the lookup reads the wrong entry or past the end.
  static const char* const kNames[] = {"idle", "checking", "available", "upToDate"};
  return QStringLiteral("UpdateStatus.") + QString::fromLatin1(kNames[static_cast<int>(status)]);
}

UpdateState UpdateState::copyWith(const Replace& replace) const {
  UpdateState next = *this;
  if (replace.status) next.status = *replace.status;
  if (replace.isDismissed) next.isDismissed = *replace.isDismissed;
  // An empty member of Replace means "keep", so a stored time can be overwritten here but not
  // cleared.
  if (replace.lastChecked) next.lastChecked = replace.lastChecked;
  return next;
}

// Without a description there is nothing to compare, and the answer is false.
bool UpdateState::isNewer(std::string_view version) const { return info && info->isNewerThan(version); }

size_t UpdateState::hashCode() const {
  size_t h = std::hash<int>()(static_cast<int>(status));
  const auto mix = [&h](size_t v) { h = h * 31 + v; };
  mix(info ? std::hash<std::string>()(info->toString()) : 0);
  mix(mandatory);
  mix(isDismissed);
  mix(lastChecked ? std::hash<int64_t>()(lastChecked->time_since_epoch().count()) : 0);
  return h;
}

std::string UpdateState::toString() const {
  return "UpdateState(status: " + ToString(status).toStdString() +
         ", mandatory: " + (mandatory ? "true" : "false") +
         ", dismissed: " + (isDismissed ? "true" : "false") +
         ", info: " + (info ? info->toString() : "null") + ")";
}

UpdateController::UpdateController(std::shared_ptr<UpdateClient> client, std::string currentVersion,
                                   Clock* clock, QObject* parent)
    : QObject(parent), client_(std::move(client)), current_version_(std::move(currentVersion)), clock_(clock) {}

UpdateController::~UpdateController() {
  dispose();
  running_.waitForFinished();
}

void UpdateController::checkForUpdate(std::function<void()> done) {
  if (disposed_) return;
  // The old description stays in the state while checking, for the failure branch below to fall
  // back on. The card is hidden meanwhile, because shown() requires the status available.
  state_ = state_.copyWith({.status = UpdateStatus::checking});
  emit changed();
  std::shared_ptr<UpdateClient> client = client_;
  // The worker's lambda owns copies of the client pointer and the context and does not touch the
  // controller's members, which belong to the UI thread.
  RunThenHandBack(
      this, running_, [client, ctx = work_.ctx] { return client->checkUpdate(ctx); },
      [this, done](std::optional<UpdateInfo> info) {
        // The controller may have been disposed while the check ran; leaving here drops the result
        // and also skips done.
        if (disposed_) return;
        const WallTime now = (clock_ != nullptr ? *clock_ : Clock::System()).Now();
        if (!info) {
          // No answer is not proof of being up to date. With 1.4.0 held and 1.2.0 running the
          // offer comes back as available, with its dismissal kept; with nothing newer held the
          // status returns to idle.
          const UpdateStatus status = state_.info && state_.isNewer(current_version_)
                                          ? UpdateStatus::available
                                          : UpdateStatus::idle;
          state_ = state_.copyWith({.status = status, .lastChecked = now});
        } else if (info->isNewerThan(current_version_)) {
          // Must be computed before the next statement moves info away.
          const bool mandatory = info->isMandatoryFor(current_version_);
          // Built from scratch instead of by copyWith, so a successful check also resets
          // isDismissed: a hidden offer reappears even if the version is the same.
          state_ = UpdateState{UpdateStatus::available, std::move(info), mandatory, false, now};
        } else {
          state_ = UpdateState{UpdateStatus::upToDate, std::move(info), false, false, now};
        }
        emit changed();
        if (done) done();
      });
}

void UpdateController::dismiss() {
  if (disposed_ || state_.mandatory || state_.isDismissed) return;
  state_ = state_.copyWith({.isDismissed = true});
  emit changed();
}

void UpdateController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  work_.cancel.Cancel();
  // Drops the listeners of changed, the banner model's forwarding connection included.
  disconnect(this, &UpdateController::changed, nullptr, nullptr);
}

UpdateBannerModel::UpdateBannerModel(UpdateController* controller, Opener opener, QObject* parent)
    : QObject(parent), controller_(controller), opener_(std::move(opener)) {
  if (!opener_) opener_ = &UrlLauncherHelper::openUrl;
  connect(controller_, &UpdateController::changed, this, &UpdateBannerModel::changed);
  notice_timer_.setSingleShot(true);
  notice_timer_.setInterval(2000);
  connect(&notice_timer_, &QTimer::timeout, this, &UpdateBannerModel::dismissNotice);
}

bool UpdateBannerModel::shown() const {
  const UpdateState& s = controller_->state();
  if (s.status != UpdateStatus::available || !s.info) return false;
  // Dismissal counts only for an optional update; a mandatory one would stay visible even with the
  // flag set.
  return !(s.isDismissed && !s.mandatory);
}

bool UpdateBannerModel::mandatory() const { return controller_->state().mandatory; }

QString UpdateBannerModel::title() const {
  if (mandatory()) return QStringLiteral("Требуется обновление клиента");
  return CardOfferTitle(controller_->state().info);
}

QString UpdateBannerModel::body() const {
  const QString running = CardRunningLine(controller_->currentVersion());
  if (!mandatory()) return running;
  const auto& info = controller_->state().info;
  // Stays empty when the description names no minimum.
  const QString minimum = info && info->minVersion() ? QString::fromStdString(*info->minVersion()) : QString();
  return running + QStringLiteral(". Минимальная поддерживаемая: v") + minimum +
         QStringLiteral(". Для корректной работы сервиса обновите клиент.");
}

QStringList UpdateBannerModel::changes() const { return CardChangeLines(controller_->state().info); }

QString UpdateBannerModel::notes() const { return CardNotes(controller_->state().info); }

bool UpdateBannerModel::canClose() const { return shown() && !mandatory(); }

QString UpdateBannerModel::downloadLabel() const {
  return mandatory() ? QStringLiteral("Скачать обновление") : QStringLiteral("Скачать");
}

QColor UpdateBannerModel::background(bool dark) const {
  return mandatory() ? ThemeColor(dark, "#FFF7E6", "#3D2A0A") : ThemeColor(dark, "#F1F5F9", "#1E293B");
}

QColor UpdateBannerModel::border(bool dark) const {
  return mandatory() ? ThemeColor(dark, "#F59E0B", "#D97706") : ThemeColor(dark, "#CBD5E1", "#334155");
}

void UpdateBannerModel::close() {
  if (canClose()) controller_->dismiss();
}

void UpdateBannerModel::copyUrl() {
  const auto& info = controller_->state().info;
  if (!info) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(info->url()));
  ShowNotice(QStringLiteral("Ссылка на скачивание скопирована в буфер обмена"), false, true);
}

void UpdateBannerModel::download() {
  const auto& info = controller_->state().info;
  if (!info) return;
  const bool opened = opener_(QString::fromStdString(info->url()));
  // The opener is supplied from outside and may take time or change the state, so the card is
  // asked again; a card that is gone gets no notice.
  if (!shown()) return;
  ShowNotice(opened ? QStringLiteral("Ссылка открыта в браузере. Запустите скачанный файл для обновления.")
                    : QStringLiteral("Не удалось открыть браузер. Скопируйте ссылку и откройте её вручную."),
             true, false);
}

void UpdateBannerModel::dismissNotice() {
  notice_timer_.stop();
  // With no notice showing, nothing changes and no signal is sent.
  if (notice_text_.isEmpty()) return;
  notice_text_.clear();
  notice_action_ = false;
  emit changed();
}

void UpdateBannerModel::ShowNotice(QString text, bool action, bool timed) {
  notice_text_ = std::move(text);
  notice_action_ = action;
  if (timed) {
    // Starting a running timer restarts it, so a second copy within the 2 seconds gets the full
    // time again.
    notice_timer_.start();
  } else {
    // A timer left from an earlier copy notice would otherwise clear this untimed one early.
    notice_timer_.stop();
  }
  emit changed();
}

}  // namespace vantora::ui::update
