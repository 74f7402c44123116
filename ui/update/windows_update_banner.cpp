/*
 * Translates the update controller's state into the texts, flags and colours that the card reads.
 * Apart from the copied-link flag no state is kept here: the getters ask the controller anew, and
 * its changed signal is passed on so that bound properties are read again. Button calls go the
 * other way, into performUpdate and dismiss, and their effect comes back through the same signal.
 */
#include "ui/update/windows_update_banner.h"

#include <QClipboard>
#include <QGuiApplication>

#include "ui/update/update_card_text.h"

namespace vantora::ui::update {

WindowsUpdateBannerModel::WindowsUpdateBannerModel(WindowsUpdateController* controller,
                                                   QObject* parent)
    : QObject(parent), controller_(controller) {
  connect(controller_, &WindowsUpdateController::changed, this, &WindowsUpdateBannerModel::changed);
  // Single shot, so the notice ends once. Copying again while it runs restarts the timer, which
  // gives the notice a full 2 s from the latest copy.
  notice_.setSingleShot(true);
  notice_.setInterval(2000);
  connect(&notice_, &QTimer::timeout, this, [this] {
    link_copied_ = false;
    emit changed();
  });
}

bool WindowsUpdateBannerModel::shown() const {
  // The title and notes come from the offer, so a status that would show the card is not enough
  // without one.
  return controller_->shouldShowBanner() && controller_->updateInfo().has_value();
}

bool WindowsUpdateBannerModel::mandatory() const { return controller_->isMandatory(); }

QString WindowsUpdateBannerModel::title() const {
  if (mandatory()) return QStringLiteral("Требуется обновление Vantora");
  return CardOfferTitle(controller_->updateInfo());
}

QString WindowsUpdateBannerModel::currentLine() const {
  return CardRunningLine(controller_->updater().currentVersion());
}

QStringList WindowsUpdateBannerModel::changes() const {
  return CardChangeLines(controller_->updateInfo());
}

QString WindowsUpdateBannerModel::notes() const { return CardNotes(controller_->updateInfo()); }

bool WindowsUpdateBannerModel::canHide() const {
  // Hiding is blocked while a download, publisher check or launch is under way. In the available
  // and error statuses an optional update can still be hidden.
  const WindowsUpdateStatus s = controller_->status();
  return !mandatory() && s != WindowsUpdateStatus::downloading &&
         s != WindowsUpdateStatus::verifyingPublisher && s != WindowsUpdateStatus::installing;
}

bool WindowsUpdateBannerModel::busy() const { return controller_->busy(); }

QString WindowsUpdateBannerModel::lowerPart() const {
  switch (controller_->status()) {
    case WindowsUpdateStatus::downloading:
      return QStringLiteral("progress");
    case WindowsUpdateStatus::verifyingPublisher:
      return QStringLiteral("verifying");
    // The controller's Launch passes through downloaded straight into installing, so both share
    // one view and the card does not flicker between them.
    case WindowsUpdateStatus::downloaded:
    case WindowsUpdateStatus::installing:
      return QStringLiteral("launching");
    case WindowsUpdateStatus::error:
      return QStringLiteral("error");
    default:
      return QStringLiteral("actions");
  }
}

bool WindowsUpdateBannerModel::progressDeterminate() const {
  // A service job is given a total of 100, so its bar is determinate although no byte counts are
  // known.
  return controller_->progress().totalBytes >= 1;
}

double WindowsUpdateBannerModel::progressFraction() const { return controller_->progress().fraction; }

QString WindowsUpdateBannerModel::progressLeft() const {
  // The controller sets a stage label only for a service job; its own download uses the fallback
  // word. A fraction of 0.4 gives "Загрузка: 40%" either way.
  const QString stage = controller_->stageLabel().value_or(QStringLiteral("Загрузка"));
  return stage + QStringLiteral(": ") + QString::number(controller_->progress().percent()) +
         QStringLiteral("%");
}

QString WindowsUpdateBannerModel::progressRight() const {
  // A service job reports a percentage and no bytes, so this side stays empty while its stage
  // label is set.
  if (controller_->stageLabel()) return {};
  return QString::fromStdString(controller_->progress().receivedFormatted());
}

QString WindowsUpdateBannerModel::errorText() const {
  return controller_->errorMessage().value_or(QStringLiteral("Ошибка обновления"));
}

QColor WindowsUpdateBannerModel::background(bool dark) const {
  return mandatory() ? ThemeColor(dark, "#FFF3CD", "#4A2800") : ThemeColor(dark, "#E2E8F0", "#1E293B");
}

QColor WindowsUpdateBannerModel::border(bool dark) const {
  return mandatory() ? ThemeColor(dark, "#D97706", "#F59E0B") : ThemeColor(dark, "#60A5FA", "#3B82F6");
}

QColor WindowsUpdateBannerModel::icon(bool dark) const {
  return mandatory() ? ThemeColor(dark, "#B45309", "#FBBF24") : QColor();
}

QColor WindowsUpdateBannerModel::titleColor(bool dark) const {
  return mandatory() && !dark ? QColor(QStringLiteral("#78350F")) : QColor();
}

QColor WindowsUpdateBannerModel::lineColor(bool dark) const {
  return mandatory() && !dark ? QColor(QStringLiteral("#92400E")) : QColor();
}

QColor WindowsUpdateBannerModel::updateButton(bool dark) const {
  return mandatory() ? ThemeColor(dark, "#B45309", "#D97706") : QColor();
}

void WindowsUpdateBannerModel::update() { controller_->performUpdate(); }

// An installer that was already downloaded and verified is reused by performUpdate, so a retry
// after a failed launch need not download again.
void WindowsUpdateBannerModel::retry() { controller_->performUpdate(); }

void WindowsUpdateBannerModel::hide() {
  // The controller's dismiss refuses only mandatory updates, so the check for a running download
  // has to be made here.
  if (!canHide()) return;
  controller_->dismiss();
}

void WindowsUpdateBannerModel::copyLink() {
  if (!controller_->updateInfo()) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(QString::fromStdString(controller_->updateInfo()->url()));
  }
  link_copied_ = true;
  notice_.start();
  emit changed();
}

}  // namespace vantora::ui::update
