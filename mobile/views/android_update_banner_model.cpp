/*
 * Turns the state of the Android update controller into the texts, flags and colours of the update
 * card, and the card's buttons into calls on that controller. Nothing is cached: the getters read
 * the controller afresh, and its changed signal is passed on as the model's own, which makes the
 * bindings read again. The controller is held as a plain pointer and used without a null check, so
 * it must be set and must outlive the use of this model.
 */
#include "mobile/views/android_update_banner_model.h"

#include "ui/update/update_card_text.h"

namespace vantora::mobile::views {
namespace {

using update::AndroidUpdateStatus;
using ui::update::CardVersion;
using ui::update::ThemeColor;

}  // namespace

AndroidUpdateBannerModel::AndroidUpdateBannerModel(update::AndroidUpdateController* controller, QObject* parent)
    : QObject(parent), controller_(controller) {
  connect(controller_, &update::AndroidUpdateController::changed, this, &AndroidUpdateBannerModel::changed);
}

bool AndroidUpdateBannerModel::shown() const {
  // The second test keeps the card hidden while there is no update info, whatever the controller
  // answers to the first.
  return controller_->shouldShowBanner() && controller_->updateInfo().has_value();
}

bool AndroidUpdateBannerModel::mandatory() const { return controller_->isMandatory(); }

QString AndroidUpdateBannerModel::title() const {
  if (mandatory()) return QStringLiteral("Требуется обновление Vantora");
  return ui::update::CardOfferTitle(controller_->updateInfo());
}

QString AndroidUpdateBannerModel::subtitle() const {
  return ui::update::CardRunningLine(controller_->updater().currentVersion());
}

QStringList AndroidUpdateBannerModel::changes() const {
  return ui::update::CardChangeLines(controller_->updateInfo());
}

QString AndroidUpdateBannerModel::notes() const { return ui::update::CardNotes(controller_->updateInfo()); }

bool AndroidUpdateBannerModel::canDismiss() const {
  // Read once, so that the three comparisons judge the same status.
  const AndroidUpdateStatus s = controller_->status();
  return !mandatory() && s != AndroidUpdateStatus::downloading && s != AndroidUpdateStatus::verifying &&
         s != AndroidUpdateStatus::installing;
}

QString AndroidUpdateBannerModel::actionPart() const {
  switch (controller_->status()) {
    case AndroidUpdateStatus::downloading:
      return QStringLiteral("progress");
    case AndroidUpdateStatus::verifying:
      return QStringLiteral("verifying");
    // A finished download already shows the installer's part, so the card does not fall back to
    // the update button between the two steps.
    case AndroidUpdateStatus::downloaded:
    case AndroidUpdateStatus::installing:
      return QStringLiteral("installing");
    case AndroidUpdateStatus::error:
      return QStringLiteral("error");
    // A status added to the enum later also lands here and shows the update button.
    default:
      return QStringLiteral("update");
  }
}

// A fraction of 0 gives false, so the view can tell "nothing measured yet" from a run at, say,
// 0.25.
bool AndroidUpdateBannerModel::progressDeterminate() const { return controller_->progress().fraction > 0; }

double AndroidUpdateBannerModel::progressFraction() const { return controller_->progress().fraction; }

QString AndroidUpdateBannerModel::progressLine() const {
  const update::AndroidUpdateProgress& p = controller_->progress();
  return QStringLiteral("Скачивание: ") + QString::number(p.percent()) + QStringLiteral("% (") +
         QString::fromStdString(p.receivedFormatted()) + QStringLiteral(")");
}

QString AndroidUpdateBannerModel::errorText() const {
  return controller_->errorMessage().value_or(QStringLiteral("Не удалось загрузить обновление"));
}

QString AndroidUpdateBannerModel::sheetTitle() const {
  const auto& info = controller_->updateInfo();
  // Without info the title leaves the version out; reading through the empty optional would be
  // undefined.
  if (!info) return QStringLiteral("Обновление Vantora");
  return QStringLiteral("Обновление Vantora v") + CardVersion(info->version());
}

QColor AndroidUpdateBannerModel::background(bool dark) const {
  return mandatory() ? ThemeColor(dark, "#FFDAD6", "#3A2410") : ThemeColor(dark, "#F8FAFC", "#1E293B");
}

QColor AndroidUpdateBannerModel::border(bool dark) const {
  return mandatory() ? ThemeColor(dark, "#BA1A1A", "#F59E0B") : ThemeColor(dark, "#CBD5E1", "#334155");
}

QColor AndroidUpdateBannerModel::accent(bool dark) const {
  // An optional update gets an invalid QColor, so the view has to bring its own accent then.
  return mandatory() ? ThemeColor(dark, "#BA1A1A", "#FBBF24") : QColor();
}

void AndroidUpdateBannerModel::update() {
  // Asked at each press, so a permission granted since the last one is noticed.
  if (controller_->canRequestPackageInstalls()) {
    controller_->performUpdate();
  } else {
    emit choiceSheetRequested();
  }
}

void AndroidUpdateBannerModel::retry() { controller_->performUpdate(); }

void AndroidUpdateBannerModel::cancel() { controller_->cancelUpdate(); }

void AndroidUpdateBannerModel::dismiss() {
  // Tested again here because the status may have moved on, for example to downloading, after the
  // button was drawn.
  if (canDismiss()) controller_->dismiss();
}

// Starts the run without asking for the permission again, since the same answer would just reopen
// the sheet.
void AndroidUpdateBannerModel::allowAndUpdate() { controller_->performUpdate(); }

bool AndroidUpdateBannerModel::openBrowser() { return controller_->openBrowserDownload(); }

bool AndroidUpdateBannerModel::openTelegram() { return controller_->openTelegramBot(); }

}  // namespace vantora::mobile::views
