/*
 * Checks for a newer Windows build on a timer and installs it on request, through the service if
 * it takes the job and otherwise by downloading and launching the installer itself. A check stores
 * the offer that performUpdate needs; performUpdate then tries TryServiceUpdate, whose job
 * FollowJob polls, and falls back to OwnPath and Launch. The updater's calls run through
 * RunThenHandBack, and their results change the status, progress and error fields that the card
 * reads. The busy flag spans a whole run, and dispose silences whatever is still pending.
 */
#include "ui/update/windows_update_controller.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFuture>
#include <QJsonValue>
#include <QPointer>
#include <QtConcurrent/QtConcurrent>

#include "ui/support/crash_report_service.h"
#include "ui/update/hand_back.h"
#include "ui/update/install_guard.h"

namespace vantora::ui::update {
namespace {

using vuru::VuruReplyResult;

// The job status inside a reply: `ok` true and an `update` object with a non-empty `jobId`.
std::optional<QJsonObject> JobOf(const VuruReplyResult& reply) {
  // A failed request, a missing "ok" and a false one all end here, since a missing JSON key reads
  // as false. TryServiceUpdate takes the empty result as not handled, while a poll in FollowJob
  // keeps the job it already has.
  if (!reply || !reply->value(QStringLiteral("ok")).toBool()) return std::nullopt;
  const QJsonValue update = reply->value(QStringLiteral("update"));
  if (!update.isObject()) return std::nullopt;
  const QJsonValue id = update.toObject().value(QStringLiteral("jobId"));
  if (!id.isString() || id.toString().isEmpty()) return std::nullopt;
  return update.toObject();
}

}  // namespace

QString ToString(WindowsUpdateStatus status) {
  // Indexed by the enum's integer value, so the names must stay in the enum's order and a new
  // status needs its name at the matching place.
  static const char* const kNames[] = {"idle",       "checking",           "available",
                                       "upToDate",   "downloading",        "downloaded",
                                       "verifyingPublisher", "installing", "error"};
  return QStringLiteral("WindowsUpdateStatus.") +
         QString::fromLatin1(kNames[static_cast<int>(status)]);
}

QString StageLabel(const QString& job_state) {
  if (job_state == QStringLiteral("checking_manifest")) return QStringLiteral("Проверка обновления");
  if (job_state == QStringLiteral("downloading")) return QStringLiteral("Загрузка");
  if (job_state == QStringLiteral("verifying")) return QStringLiteral("Проверка установщика");
  if (job_state == QStringLiteral("installing")) return QStringLiteral("Установка");
  if (job_state == QStringLiteral("restarting_ui")) return QStringLiteral("Перезапуск приложения");
  // A state not listed here still counts as running in FollowJob, so it gets a general label
  // instead of an empty one.
  return QStringLiteral("Обновление");
}

WindowsUpdateController::WindowsUpdateController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  connect(&timer_, &QTimer::timeout, this, [this] { checkForUpdates(); });
  // The first change is emitted here before anyone can connect, so a listener attached later has
  // to read the current state itself.
  if (options_.start) start();
}

WindowsUpdateController::~WindowsUpdateController() {
  // Cancelling comes before the wait, so that a worker watching the context can stop early and not
  // hold up destruction for a whole download. The alive flag is cleared last, for transport
  // replies that arrive after the object is gone.
  dispose();
  running_.waitForFinished();
  *alive_ = false;
}

WallTime WindowsUpdateController::Now() const {
  // A null clock means system time. The limit on a service job is measured with this clock, so a
  // caller that supplies one controls when the limit is reached.
  return (options_.clock != nullptr ? *options_.clock : Clock::System()).Now();
}

void WindowsUpdateController::Notify() {
  if (!disposed_) emit changed();
}

void WindowsUpdateController::start() {
  if (disposed_) return;
  // Calling start again restarts the interval. The explicit check is needed because the timer
  // first fires only after a full interval.
  timer_.stop();
  timer_.setInterval(options_.checkInterval);
  timer_.start();
  checkForUpdates();
}

void WindowsUpdateController::checkForUpdates(std::function<void()> done) {
  // A check during an update run would overwrite the status the run is showing, so it is skipped
  // and done is called at once.
  if (disposed_ || busy_) {
    if (done) done();
    return;
  }
  status_ = WindowsUpdateStatus::checking;
  error_message_.reset();
  Notify();
  // The worker holds its own reference to the updater and does not reach it through the
  // controller.
  std::shared_ptr<WindowsAppUpdater> updater = options_.updater;
  RunThenHandBack(
      this, running_, [updater, ctx = work_.ctx] { return updater->checkUpdate(ctx); },
      [this, done](std::optional<UpdateInfo> info) {
        // After dispose the result is dropped and done is not called.
        if (disposed_) return;
        if (info) {
          update_info_ = std::move(info);
          status_ = WindowsUpdateStatus::available;
        } else {
          status_ = WindowsUpdateStatus::upToDate;
        }
        Notify();
        if (done) done();
      });
}

void WindowsUpdateController::performUpdate(std::function<void(bool)> done) {
  // An empty callback is replaced by one that does nothing, so the later steps can call done
  // without testing it.
  if (!done) done = [](bool) {};
  if (!update_info_ || busy_) {
    done(false);
    return;
  }
  // Stays set until the service or the program's own path reports an outcome; it keeps out a
  // second run and the timer's checks.
  busy_ = true;
  error_message_.reset();
  std::shared_ptr<bool> alive = alive_;
  TryServiceUpdate([this, alive, done](ServiceOutcome outcome) {
    // The flag is shared and outlives the controller, so it has to be tested before any member is
    // touched.
    if (!*alive) return;
    // Handled means only that the program's own path is not needed. It also covers a job that
    // found nothing newer and a controller disposed during the job.
    if (outcome == ServiceOutcome::kHandled) {
      busy_ = false;
      Notify();
      done(true);
      return;
    }
    if (disposed_) {
      busy_ = false;
      done(false);
      return;
    }
    // Without a stage label the card goes back to its download text and byte counts, which fit the
    // program's own download.
    stage_label_.reset();
    OwnPath(done);
  });
}

void WindowsUpdateController::TryServiceUpdate(std::function<void(ServiceOutcome)> done) {
  if (options_.transport == nullptr) {
    done(ServiceOutcome::kNotHandled);
    return;
  }
  std::shared_ptr<bool> alive = alive_;
  options_.transport->Request(
      QStringLiteral("update.apply"), {}, [this, alive, done](VuruReplyResult reply) {
        if (!*alive) return;
        // No answer from the service is not an error for the user: the program's own path takes
        // over.
        if (!reply) {
          done(ServiceOutcome::kNotHandled);
          return;
        }
        if (disposed_) {
          done(ServiceOutcome::kHandled);
          return;
        }
        std::optional<QJsonObject> job = JobOf(reply);
        if (!job) {
          done(ServiceOutcome::kNotHandled);
          return;
        }
        // The ownership flag records that this mark belongs to the service job, so that give_up or
        // dispose can release it later.
        UpdateInstallGuard::begin();
        owns_install_mark_ = true;
        // The start time is passed on unchanged from poll to poll, so the limit covers the whole
        // job and not a single wait.
        FollowJob(*job, Now(), done);
      });
}

// One step of the polling loop: it either ends the job through done or shows the state, waits,
// asks again and calls itself with the newer status.
void WindowsUpdateController::FollowJob(QJsonObject job, WallTime started,
                                        std::function<void(ServiceOutcome)> done) {
  if (disposed_) {
    done(ServiceOutcome::kHandled);
    return;
  }
  const QString state = job.value(QStringLiteral("state")).toString();
  const auto give_up = [&] {
    // The mark is released before the fallback begins, because Launch sets one of its own.
    if (owns_install_mark_) UpdateInstallGuard::end();
    owns_install_mark_ = false;
    done(ServiceOutcome::kNotHandled);
  };
  // End states are examined before the time limit, so a job that finishes late still counts by its
  // result.
  if (state == QStringLiteral("failed")) return give_up();
  if (state == QStringLiteral("up_to_date")) {
    UpdateInstallGuard::end();
    owns_install_mark_ = false;
    status_ = WindowsUpdateStatus::upToDate;
    stage_label_.reset();
    Notify();
    done(ServiceOutcome::kHandled);
    return;
  }
  if (state == QStringLiteral("completed")) {
    done(ServiceOutcome::kHandled);
    return;
  }
  // A job that reports no end within the limit has stopped moving: the program's own path
  // takes over, as after a failed job.
  if (Now() - started > options_.serviceJobLimit) {
    // The cast to minutes drops the remainder: a limit of 90 s is logged as 1 min.
    qDebug().noquote() << QStringLiteral("[Update] Service update job %1 gave no end within %2 min")
                              .arg(job.value(QStringLiteral("jobId")).toString())
                              .arg(std::chrono::duration_cast<std::chrono::minutes>(
                                       options_.serviceJobLimit)
                                       .count());
    return give_up();
  }
  stage_label_ = StageLabel(state);
  const QJsonValue percent = job.value(QStringLiteral("progress"));
  // A percentage of 40 becomes 0.4 and 130 is held at 1.0; a missing or non-numeric value counts
  // as 0.
  const double fraction = percent.isDouble() ? std::clamp(percent.toDouble() / 100.0, 0.0, 1.0) : 0.0;
  progress_ = WindowsUpdateProgress{fraction, 0, 100};
  // The status is downloading for every running stage, even when the service is already
  // installing, so the card keeps its progress view and the label tells the stages apart.
  status_ = WindowsUpdateStatus::downloading;
  Notify();
  std::shared_ptr<bool> alive = alive_;
  // The next wait starts only after the previous reply, so polls do not overlap. With the
  // controller as context, Qt drops the timer if the controller is destroyed first.
  QTimer::singleShot(options_.servicePollInterval, this, [this, alive, job, started, done] {
    if (disposed_) {
      done(ServiceOutcome::kHandled);
      return;
    }
    options_.transport->Request(
        QStringLiteral("update.status"), {},
        [this, alive, job, started, done](VuruReplyResult reply) {
          if (!*alive) return;
          // A failed reply or one about another jobId leaves the last known state in place.
          // Polling then goes on with that state until a usable reply or the time limit.
          QJsonObject next = job;
          std::optional<QJsonObject> status = JobOf(reply);
          if (status && status->value(QStringLiteral("jobId")) == job.value(QStringLiteral("jobId"))) {
            next = *status;
          }
          FollowJob(next, started, done);
        });
  });
}

void WindowsUpdateController::OwnPath(std::function<void(bool)> done) {
  std::shared_ptr<WindowsAppUpdater> updater = options_.updater;
  // Reuses the file of an earlier attempt only if it is still verified and still on disk. The
  // error_code overload makes a file system error count as a missing file instead of throwing.
  if (downloaded_installer_ && updater->isInstallerVerified(*downloaded_installer_)) {
    std::error_code ec;
    if (std::filesystem::exists(*downloaded_installer_, ec)) {
      Launch(*downloaded_installer_, done);
      return;
    }
  }
  status_ = WindowsUpdateStatus::downloading;
  // Clears the percentage left by a service job before the download reports its own numbers.
  progress_ = WindowsUpdateProgress{};
  Notify();
  QPointer<WindowsUpdateController> self(this);
  const WindowsAppUpdater::ProgressCallback report = [self](const WindowsUpdateProgress& p) {
    // Progress is reported while the worker runs, so the update is queued to the application's
    // thread. The application object is the target because the controller may be gone by then; the
    // guarded pointer is tested when the call is delivered.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, p] {
          if (!self || self->disposed_) return;
          self->progress_ = p;
          self->Notify();
        },
        Qt::QueuedConnection);
  };
  // The worker gets a copy, so it never reads the member while it may be changing.
  const UpdateInfo info = *update_info_;
  RunThenHandBack(
      this, running_,
      [updater, info, report, ctx = work_.ctx] {
        return updater->downloadInstaller(ctx, info, report);
      },
      [this, done](WindowsUpdateResult<std::filesystem::path> file) {
        if (!file) return Fail(file.error(), done);
        // Remembered before the launch, so that a retry after a failed launch can find the file.
        downloaded_installer_ = *file;
        Launch(*file, done);
      });
}

void WindowsUpdateController::Launch(std::filesystem::path installer,
                                     std::function<void(bool)> done) {
  status_ = WindowsUpdateStatus::downloaded;
  Notify();
  status_ = WindowsUpdateStatus::installing;
  Notify();
  // Covers the time in which the updater works on the installer; the result callback below
  // releases it.
  UpdateInstallGuard::begin();
  std::shared_ptr<WindowsAppUpdater> updater = options_.updater;
  QPointer<WindowsUpdateController> self(this);
  updater->setOnPublisherVerification([self](bool checking) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, checking] {
          if (!self || self->disposed_) return;
          // The updater reports the start and the end of its publisher check, so the status moves
          // to verifyingPublisher and back to installing. Hiding is refused in both.
          self->status_ = checking ? WindowsUpdateStatus::verifyingPublisher
                                   : WindowsUpdateStatus::installing;
          self->Notify();
        },
        Qt::QueuedConnection);
  });
  RunThenHandBack(
      this, running_,
      [updater, installer, ctx = work_.ctx] { return updater->installInstaller(ctx, installer); },
      [this, updater, done](WindowsUpdateResult<bool> launched) {
        // The updater outlives this run, so the callback is removed before the outcome is passed
        // on.
        updater->setOnPublisherVerification(nullptr);
        UpdateInstallGuard::end();
        if (!launched) return Fail(launched.error(), done);
        busy_ = false;
        Notify();
        // The result can hold false without being an error, and done receives that value as it is.
        done(*launched);
      });
}

void WindowsUpdateController::Fail(const WindowsUpdateException& failure,
                                   std::function<void(bool)> done) {
  // Only failures that carry a publisher check result are reported, and only if a reporter was
  // supplied. The exit code and signature status are added when present, so an absent value is
  // left out and not sent as zero.
  if (failure.publisherResult && options_.reportPublisherFailure) {
    const PublisherVerificationResult& r = *failure.publisherResult;
    nlohmann::ordered_json details = {{"reason", r.reason}, {"duration_ms", r.durationMs}};
    if (r.exitCode) details["exit_code"] = *r.exitCode;
    if (r.status) details["signature_status"] = *r.status;
    options_.reportPublisherFailure(QString::fromStdString(failure.code), details);
  }
  status_ = WindowsUpdateStatus::error;
  error_message_ = QString::fromStdString(failure.message);
  Notify();
  // The flag is cleared before done runs, so that done may start a new attempt. The second
  // notification lets the card see the change.
  busy_ = false;
  Notify();
  done(false);
}

void WindowsUpdateController::dismiss() {
  if (isMandatory()) return;
  dismissed_ = true;
  Notify();
}

void WindowsUpdateController::dispose() {
  if (disposed_) return;
  // Set first and tested at the top, so a second call, such as the one from the destructor, does
  // nothing. Later callbacks see the flag and emit no more changes.
  disposed_ = true;
  timer_.stop();
  work_.cancel.Cancel();
  if (owns_install_mark_) {
    UpdateInstallGuard::end();
    owns_install_mark_ = false;
  }
}

bool WindowsUpdateController::isMandatory() const {
  // Depends on both the offer and the running version, and is false until a check has found an
  // offer.
  return update_info_ && update_info_->isMandatoryFor(options_.updater->currentVersion());
}

bool WindowsUpdateController::shouldShowBanner() const {
  switch (status_) {
    case WindowsUpdateStatus::available:
    case WindowsUpdateStatus::downloading:
    case WindowsUpdateStatus::verifyingPublisher:
    case WindowsUpdateStatus::downloaded:
    case WindowsUpdateStatus::installing:
    case WindowsUpdateStatus::error:
      // A dismissal covers all of these statuses, so a later error or a repeated check does not
      // bring the card back.
      return !dismissed_;
    default:
      return false;
  }
}

std::unique_ptr<WindowsUpdateController> initWindowsUpdateChecker(bool start,
                                                                  std::string currentVersion) {
  auto transport = std::make_unique<vuru::NativeVuruVpnTransport>();
  WindowsUpdateController::Options options;
  // The options hold a plain pointer, so the transport must live as long as the controller that
  // uses it.
  options.transport = transport.get();
  options.updater =
      std::make_shared<WindowsAppUpdater>(WindowsAppUpdater::DefaultOptions(std::move(currentVersion)));
  options.reportPublisherFailure = [](const QString& code, const nlohmann::ordered_json& details) {
    support::CrashReportService::instance().reportError(code, {.details = details});
  };
  auto controller = std::make_unique<WindowsUpdateController>(std::move(options));
  // Ownership passes to the controller as a QObject child. Children are deleted after the
  // controller's own destructor body, so the transport is still there while running work is
  // cancelled and awaited.
  transport.release()->setParent(controller.get());
  if (start) controller->start();
  return controller;
}

}  // namespace vantora::ui::update
