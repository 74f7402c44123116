// The desktop UI's update state machine: a check every hour and on demand, the state the update
// banner draws, and the update itself when the user asks for one. An update is first handed to
// the network service (`update.apply`, then `update.status` every 2 s); only when the service
// does not take the job, reports it failed, or stops answering about it for 30 minutes does
// the controller download the installer itself and launch it elevated. The install mark is
// held around the service's job and around the program's own launch.
//
// Lives on the UI thread. The updater's blocking work runs on a worker thread, one call at a
// time; every result comes back to the UI thread before the state changes, and nothing is
// announced after `dispose`.
#pragma once

#include <QFutureSynchronizer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/runtime/internal/context/clock.h"
#include "ui/update/windows_app_updater.h"
#include "ui/vuruipc/native_vuru_vpn_transport.h"

namespace vantora::ui::update {

enum class WindowsUpdateStatus {
  idle,
  checking,
  available,
  upToDate,
  downloading,
  downloaded,
  verifyingPublisher,
  installing,
  error,
};

// "WindowsUpdateStatus.<name>".
QString ToString(WindowsUpdateStatus status);

// The Russian label of a service job's stage ("Загрузка", ...; "Обновление" for any other).
QString StageLabel(const QString& job_state);

class WindowsUpdateController : public QObject {
  Q_OBJECT

 public:
  // A publisher verification failure reaches the crash report service through this.
  using PublisherFailureReporter =
      std::function<void(const QString& code, const nlohmann::ordered_json& details)>;

  struct Options {
    bool start = false;
    vuru::VuruVpnTransport* transport = nullptr;
    std::shared_ptr<WindowsAppUpdater> updater;
    Clock* clock = nullptr;  // the service job's staleness limit; the system clock when null
    std::chrono::milliseconds checkInterval{3600 * 1000};
    std::chrono::milliseconds servicePollInterval{2000};
    // A service job that reports no end for this long is given up (a job's own deadline; the
    // service's staleness limit for a job that stopped moving).
    Duration serviceJobLimit = std::chrono::minutes(30);
    PublisherFailureReporter reportPublisherFailure;
  };

  explicit WindowsUpdateController(Options options, QObject* parent = nullptr);
  ~WindowsUpdateController() override;

  void start();
  // Completes (calls `done`) when the check is over; never fails.
  void checkForUpdates(std::function<void()> done = nullptr);
  // `done(true)` when the update was handed over to the service or to the launched installer.
  void performUpdate(std::function<void(bool)> done = nullptr);
  void dismiss();
  void dispose();

  bool isMandatory() const;
  bool shouldShowBanner() const;
  WindowsUpdateStatus status() const { return status_; }
  const std::optional<UpdateInfo>& updateInfo() const { return update_info_; }
  const WindowsUpdateProgress& progress() const { return progress_; }
  const std::optional<QString>& stageLabel() const { return stage_label_; }
  const std::optional<QString>& errorMessage() const { return error_message_; }
  bool busy() const { return busy_; }
  bool dismissed() const { return dismissed_; }
  const WindowsAppUpdater& updater() const { return *options_.updater; }

 signals:
  // After each change of state.
  void changed();

 private:
  enum class ServiceOutcome { kHandled, kNotHandled };
  void Notify();
  void TryServiceUpdate(std::function<void(ServiceOutcome)> done);
  void FollowJob(QJsonObject job, WallTime started, std::function<void(ServiceOutcome)> done);
  void OwnPath(std::function<void(bool)> done);
  void Launch(std::filesystem::path installer, std::function<void(bool)> done);
  void Fail(const WindowsUpdateException& failure, std::function<void(bool)> done);
  WallTime Now() const;

  Options options_;
  std::optional<QString> stage_label_;
  bool owns_install_mark_ = false;
  WindowsUpdateStatus status_ = WindowsUpdateStatus::idle;
  std::optional<UpdateInfo> update_info_;
  WindowsUpdateProgress progress_;
  std::optional<QString> error_message_;
  std::optional<std::filesystem::path> downloaded_installer_;
  bool dismissed_ = false;
  QTimer timer_;
  bool disposed_ = false;
  bool busy_ = false;
  // Every blocking call of the updater runs under it; dispose ends them.
  ScopedContext work_ = WithCancel(Context::Background());
  // Set when disposed: work that finishes later sees it and drops its result.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The updater's work on the thread pool. Its results come back to this object, so it is not
  // destroyed before that work has ended (cancelled by dispose, it ends promptly): a result
  // arriving for a destroyed receiver is not something the futures' continuations allow.
  QFutureSynchronizer<void> running_;
};

// The whole stack as the home screen uses it: a controller over a new updater for
// `currentVersion` and a new core request transport (vantora-core beside the program, its
// token file), checking at once and every hour when `start` is set.
std::unique_ptr<WindowsUpdateController> initWindowsUpdateChecker(bool start,
                                                                  std::string currentVersion);

}  // namespace vantora::ui::update
