/*
 * Drives one Android update from check to installer by handing blocking updater calls to
 * `RunThenHandBack` and changing state in the callbacks that return. A run goes `performUpdate`,
 * then `Download` unless a valid package is cached, then `Verify`, which also starts the
 * installer. Its ending is carried along as `finish`, which clears `busy_` and reports the result.
 * Cancelling travels through a shared atomic flag that the worker polls, while `dispose` sets
 * `disposed_`, which the callbacks test before they touch state.
 */
#include "mobile/update/android_update_controller.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QtConcurrent/QtConcurrent>

#include "ui/update/hand_back.h"

namespace vantora::mobile::update {

using ui::update::RunThenHandBack;

QString ToString(AndroidUpdateStatus status) {
  // Indexed by the enumerator's value, so the order must match the enum exactly: `installing` is 7
  // and picks the eighth name. A new status needs its name at the same position.
  static const char* const kNames[] = {"idle",        "checking",   "available", "upToDate", "downloading",
                                       "verifying",   "downloaded", "installing", "error"};
  return QStringLiteral("AndroidUpdateStatus.") + QString::fromLatin1(kNames[static_cast<int>(status)]);
}

AndroidUpdateController::AndroidUpdateController(std::shared_ptr<AndroidApkUpdater> updater, bool start,
                                                 std::chrono::milliseconds checkInterval, QObject* parent)
    : QObject(parent), updater_(std::move(updater)), check_interval_(checkInterval) {
  connect(&timer_, &QTimer::timeout, this, [this] { checkForUpdates(); });
  // The cast gives null when there is no application object or only a non-GUI one, and the
  // controller then runs without following the foreground state.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) onAppResumed();
    });
  }
  // `this->` is needed because the parameter `start` hides the method.
  if (start) this->start();
}

AndroidUpdateController::~AndroidUpdateController() {
  dispose();
  // `dispose` has to come first: it cancels the context the workers hold, so this wait is short.
  // The wait itself keeps the members alive until the pool work has ended.
  running_.waitForFinished();
}

void AndroidUpdateController::Notify() {
  if (!disposed_) emit changed();
}

void AndroidUpdateController::start() {
  if (disposed_) return;
  timer_.stop();
  timer_.setInterval(check_interval_);
  timer_.start();
  // The timer first fires after a whole interval, so the immediate check is made here.
  checkForUpdates();
}

void AndroidUpdateController::checkForUpdates(std::function<void()> done) {
  if (disposed_) return;
  status_ = AndroidUpdateStatus::checking;
  error_message_.reset();
  Notify();
  std::shared_ptr<AndroidApkUpdater> updater = updater_;
  RunThenHandBack(
      this, running_, [updater, ctx = work_.ctx] { return updater->checkUpdate(ctx); },
      [this, done](std::optional<UpdateInfo> info) {
        if (disposed_) return;
        if (info) {
          update_info_ = std::move(info);
          status_ = AndroidUpdateStatus::available;
        } else {
          status_ = AndroidUpdateStatus::upToDate;
        }
        Notify();
        if (done) done();
      });
}

bool AndroidUpdateController::AskPermission() const {
  return permission_probe_ ? permission_probe_() : updater_->canRequestPackageInstalls();
}

void AndroidUpdateController::performUpdate(std::function<void(bool)> done) {
  if (!done) done = [](bool) {};
  // A refusal calls `done(false)` before this method returns, and leaves the status and error text
  // as they were.
  if (!update_info_ || busy_ || disposed_) {
    done(false);
    return;
  }
  busy_ = true;
  // Clears a cancel left by an earlier run, which would otherwise stop this download at its first
  // piece.
  cancel_requested_->store(false);
  error_message_.reset();
  // Each way out of a run must go through `finish`, or `busy_` stays set and later runs are
  // refused. `busy_` is cleared before `done`, so `done` may itself start another run.
  const auto finish = [this, done](bool result) {
    busy_ = false;
    done(result);
  };
  if (!AskPermission()) {
    awaiting_permission_ = true;
    Notify();
    if (!AskPermission()) {
      awaiting_permission_ = false;
      status_ = AndroidUpdateStatus::error;
      error_message_ = QStringLiteral("Не удалось открыть системные настройки установки приложений");
      Notify();
      finish(false);
      return;
    }
    const bool allowed = AskPermission();
    awaiting_permission_ = false;
    if (!allowed) {
      status_ = AndroidUpdateStatus::error;
      error_message_ = QStringLiteral("Для установки обновления необходимо разрешить установку из неизвестных источников");
      Notify();
      finish(false);
      return;
    }
  }
  std::shared_ptr<AndroidApkUpdater> updater = updater_;
  // The worker gets a copy, because a check finishing meanwhile may replace `update_info_` on the
  // UI thread.
  const UpdateInfo info = *update_info_;
  RunThenHandBack(
      this, running_,
      [updater, info, ctx = work_.ctx] { return updater->isCachedApkValid(ctx, info); },
      [this, updater, info, finish](AndroidUpdateResult<bool> cached) {
        if (disposed_) return finish(false);
        // An error here means the manifest has expired. A missing, short or altered package comes
        // back as plain `false` and leads to a download.
        if (!cached) return Fail(cached.error(), {}, finish);
        if (*cached) {
          status_ = AndroidUpdateStatus::verifying;
          Notify();
          Result<std::filesystem::path> file = updater->resolveApkDestinationFile(info);
          if (!file) return Fail(std::nullopt, QString::fromStdString(file.error().Text()), finish);
          return Verify(*file, finish);
        }
        Download(finish);
      });
}

void AndroidUpdateController::Download(std::function<void(bool)> finish) {
  status_ = AndroidUpdateStatus::downloading;
  progress_ = {};
  Notify();
  std::shared_ptr<AndroidApkUpdater> updater = updater_;
  std::shared_ptr<std::atomic<bool>> cancelled = cancel_requested_;
  // The progress callback runs on the worker, so it only carries this guarded pointer. It is
  // tested inside the queued call, on the UI thread, where the controller is also destroyed.
  QPointer<AndroidUpdateController> self(this);
  const UpdateInfo info = *update_info_;
  RunThenHandBack(
      this, running_,
      [updater, info, cancelled, self, ctx = work_.ctx] {
        return updater->downloadApk(
            ctx, info,
            [self](const AndroidUpdateProgress& p) {
              // Each progress reaches the controller on the UI thread, where it lives.
              QMetaObject::invokeMethod(
                  QCoreApplication::instance(),
                  [self, p] {
                    // Queued progress can arrive after a cancel or after the next stage has begun;
                    // it is dropped so that it cannot overwrite the reset progress.
                    if (!self || self->disposed_ ||
                        self->status_ != AndroidUpdateStatus::downloading)
                      return;
                    self->progress_ = p;
                    self->Notify();
                  },
                  Qt::QueuedConnection);
            },
            [cancelled] { return cancelled->load(); });
      },
      [this, finish](AndroidUpdateResult<std::filesystem::path> file) {
        if (disposed_) return finish(false);
        // Tested before the result, since a cancelled download normally returns as a failure and
        // may also have completed just in time. Both end as `available` without an error text.
        if (cancel_requested_->load()) {
          status_ = AndroidUpdateStatus::available;
          Notify();
          return finish(false);
        }
        if (!file) return Fail(file.error(), {}, finish);
        Verify(*file, finish);
      });
}

void AndroidUpdateController::Verify(std::filesystem::path file, std::function<void(bool)> finish) {
  status_ = AndroidUpdateStatus::verifying;
  Notify();
  std::shared_ptr<AndroidApkUpdater> updater = updater_;
  const UpdateInfo info = *update_info_;
  RunThenHandBack(
      this, running_,
      [updater, info, ctx = work_.ctx] { return updater->isCachedApkValid(ctx, info); },
      [this, updater, file, finish](AndroidUpdateResult<bool> proved) {
        if (disposed_) return finish(false);
        if (!proved) return Fail(proved.error(), {}, finish);
        if (!*proved) {
          status_ = AndroidUpdateStatus::error;
          error_message_ = QStringLiteral("Контрольная сумма файла обновления не совпадает");
          Notify();
          return finish(false);
        }
        // Two notifications follow each other directly, so a directly connected listener sees
        // `downloaded` before `installing`.
        status_ = AndroidUpdateStatus::downloaded;
        Notify();
        status_ = AndroidUpdateStatus::installing;
        Notify();
        RunThenHandBack(
            this, running_,
            [updater, file, ctx = work_.ctx] { return updater->installApk(ctx, file); },
            [this, finish](AndroidUpdateResult<bool> started) {
              if (disposed_) return finish(false);
              if (!started) return Fail(started.error(), {}, finish);
              finish(*started);
            });
      });
}

void AndroidUpdateController::Fail(const std::optional<AndroidUpdateException>& failure, const QString& other,
                                   std::function<void(bool)> finish) {
  // A failure that follows a cancel request is treated as the cancel's result, so the offer
  // returns and no error is shown.
  if (cancel_requested_->load()) {
    status_ = AndroidUpdateStatus::available;
  } else {
    status_ = AndroidUpdateStatus::error;
    // The updater's own message wins; `other` serves failures that carry no
    // `AndroidUpdateException`, such as an unusable destination folder.
    error_message_ = failure ? QString::fromStdString(failure->message) : other;
  }
  Notify();
  finish(false);
}

void AndroidUpdateController::cancelUpdate() {
  if (status_ != AndroidUpdateStatus::downloading && status_ != AndroidUpdateStatus::verifying) return;
  // The worker sees the flag at its next piece, while the banner changes at once. `busy_` stays
  // set until the worker's result arrives, so a new `performUpdate` before then gets `false`.
  cancel_requested_->store(true);
  status_ = AndroidUpdateStatus::available;
  progress_ = {};
  error_message_.reset();
  Notify();
}

void AndroidUpdateController::dismiss() {
  if (isMandatory()) return;
  // Nothing here sets this back, so a later, newer offer stays hidden as well.
  dismissed_ = true;
  Notify();
}

void AndroidUpdateController::onAppResumed(std::function<void()> done) {
  // The permission is asked last, so the probe is not consulted when there is no waiting run to
  // resume.
  if (disposed_ || !awaiting_permission_ || busy_ || !AskPermission()) {
    if (done) done();
    return;
  }
  awaiting_permission_ = false;
  performUpdate([done](bool) {
    if (done) done();
  });
}

bool AndroidUpdateController::openBrowserDownload() const {
  return update_info_ ? updater_->openBrowserDownload(*update_info_) : false;
}

bool AndroidUpdateController::isMandatory() const {
  // Without an offer nothing is mandatory. The version is read at each call, because the updater
  // may have refreshed it since the last check.
  return update_info_ && update_info_->isMandatoryFor(updater_->currentVersion());
}

bool AndroidUpdateController::shouldShowBanner() const {
  switch (status_) {
    case AndroidUpdateStatus::available:
    case AndroidUpdateStatus::downloading:
    case AndroidUpdateStatus::verifying:
    case AndroidUpdateStatus::downloaded:
    case AndroidUpdateStatus::installing:
    // A failure keeps the banner up so that its text can be read and the update retried.
    case AndroidUpdateStatus::error:
      return !dismissed_;
    default:
      return false;
  }
}

void AndroidUpdateController::dispose() {
  if (disposed_) return;
  // Set before anything else, so whatever the steps below trigger already finds the controller
  // disposed. The status itself is left as it stood.
  disposed_ = true;
  timer_.stop();
  work_.cancel.Cancel();
  // The application object may already be gone at shutdown, hence the null test.
  if (QCoreApplication::instance() != nullptr) disconnect(QCoreApplication::instance(), nullptr, this, nullptr);
  disconnect(this, &AndroidUpdateController::changed, nullptr, nullptr);
}

}  // namespace vantora::mobile::update
