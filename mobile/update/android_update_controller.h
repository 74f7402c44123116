// The state machine behind the Android update banner: a check when it starts and every hour,
// one update followed from "available" through download, verification and the hand-over to the
// system installer, the progress and the last error text, and an installation resumed when the
// user comes back from the system's permission screen. Every change of state notifies the
// banner. All package work is the owned updater's.
//
// Lives on the UI thread; the updater's blocking calls run on a worker thread, one update run
// at a time, and each result comes back to the UI thread before the state changes. Nothing is
// announced after `dispose`.
#pragma once

#include <QFutureSynchronizer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/runtime/internal/context/context.h"
#include "mobile/update/apk_updater.h"

namespace vantora::mobile::update {

enum class AndroidUpdateStatus {
  idle,
  checking,
  available,
  upToDate,
  downloading,
  verifying,
  downloaded,
  installing,
  error,
};

// "AndroidUpdateStatus.<name>".
QString ToString(AndroidUpdateStatus status);

class AndroidUpdateController : public QObject {
  Q_OBJECT

 public:
  // Owns `updater`; follows the application's return to the foreground; checks at once and
  // every `checkInterval` when `start` is set.
  AndroidUpdateController(std::shared_ptr<AndroidApkUpdater> updater, bool start = true,
                          std::chrono::milliseconds checkInterval = std::chrono::hours(1),
                          QObject* parent = nullptr);
  ~AndroidUpdateController() override;

  void start();
  // Calls `done` when the check is over (not after dispose); never fails.
  void checkForUpdates(std::function<void()> done = nullptr);
  // `done(true)` when the system installer was started.
  void performUpdate(std::function<void(bool)> done = nullptr);
  void cancelUpdate();
  void dismiss();
  void dispose();
  // The application came back to the foreground.
  void onAppResumed(std::function<void()> done = nullptr);

  bool canRequestPackageInstalls() const { return updater_->canRequestPackageInstalls(); }
  bool openTelegramBot() const { return updater_->openTelegramBot(); }
  bool openBrowserDownload() const;

  bool isMandatory() const;
  bool shouldShowBanner() const;
  AndroidUpdateStatus status() const { return status_; }
  const std::optional<UpdateInfo>& updateInfo() const { return update_info_; }
  const AndroidUpdateProgress& progress() const { return progress_; }
  const std::optional<QString>& errorMessage() const { return error_message_; }
  bool isDismissed() const { return dismissed_; }
  bool isDisposed() const { return disposed_; }
  bool isBusy() const { return busy_; }
  bool awaitingInstallPermission() const { return awaiting_permission_; }
  const AndroidApkUpdater& updater() const { return *updater_; }

  // Tests: a permission answer in place of the updater's (which is always true).
  void setPermissionProbeForTesting(std::function<bool()> probe) { permission_probe_ = std::move(probe); }

 signals:
  void changed();

 private:
  void Notify();
  bool AskPermission() const;
  void Download(std::function<void(bool)> finish);
  void Verify(std::filesystem::path file, std::function<void(bool)> finish);
  void Fail(const std::optional<AndroidUpdateException>& failure, const QString& other,
            std::function<void(bool)> finish);

  std::shared_ptr<AndroidApkUpdater> updater_;
  std::chrono::milliseconds check_interval_;
  AndroidUpdateStatus status_ = AndroidUpdateStatus::idle;
  std::optional<UpdateInfo> update_info_;
  AndroidUpdateProgress progress_;
  std::optional<QString> error_message_;
  bool dismissed_ = false;
  QTimer timer_;
  bool disposed_ = false;
  bool busy_ = false;
  bool awaiting_permission_ = false;
  // Read by the download on the worker thread before each piece.
  std::shared_ptr<std::atomic<bool>> cancel_requested_ = std::make_shared<std::atomic<bool>>(false);
  std::function<bool()> permission_probe_;
  ScopedContext work_ = WithCancel(Context::Background());
  // The updater's work on the thread pool. Its results come back to this object, so it is not
  // destroyed before that work has ended (cancelled by dispose, it ends promptly).
  QFutureSynchronizer<void> running_;
};

}  // namespace vantora::mobile::update
