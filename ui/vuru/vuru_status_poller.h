// The session client's current status and its polling: host replies folded into the published
// status (one place publishes, and files a crash report once per distinct error), the
// vuru_vpn_status poll every 1 s or 3 s by state on an injectable clock, and the connect again
// when a poll finds the host restarted under a wanted connection.
#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "ui/timing/clock_timer.h"
#include "ui/vuruipc/native_vuru_vpn_transport.h"
#include "ui/vuru/vuru_vpn_status.h"

namespace vantora::ui::vuru {

struct CrashReport {
  QString code;  // kReportConnectionError or kReportWfpConflict
  QString errorMessage;
  std::optional<QString> stackTrace;  // the conflict's report form
  VuruVpnStatus status;
  // The connection diagnostics snapshot with the state of `status`; filled by the session client.
  nlohmann::ordered_json windowsDiagnostics = nlohmann::ordered_json::object();
  // The stored subscription link, whose id the report is filed under; filled by the session
  // client, empty when none is stored.
  QString subscriptionUrl = {};
};

class VuruStatusPoller : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    // One vuru_vpn_status request (with the host epoch and its retry); `on_restart` runs when
    // the request met a restarted host and is being repeated; `done` runs later on the UI thread.
    std::function<void(std::function<void()> on_restart, VuruReplyCallback done)> request_status;
    // The host epoch the client knows now. May be empty: only the retry then shows a restart.
    std::function<std::optional<QString>()> host_epoch;
    // Connects again with the remembered settings after the host lost a wanted session; `after`
    // runs once that connect has ended. May be empty: the reply is then simply applied.
    std::function<void(std::function<void()> after)> resume_connect;
    StatusMessages messages;
    // Handed over without waiting for it.
    std::function<void(const CrashReport& report)> report_crash;
    // True while an update install runs: error statuses are then not shown. May be empty.
    std::function<bool()> update_install_active;
  };

  // `clock` is not owned and outlives the poller; its timers may fire on any thread.
  VuruStatusPoller(Hooks hooks, Clock* clock, QObject* parent = nullptr);
  ~VuruStatusPoller() override;

  const VuruVpnStatus& status() const { return status_; }
  const std::optional<QString>& sessionId() const { return session_id_; }
  void setSessionId(std::optional<QString> id) { session_id_ = std::move(id); }
  bool wantConnection() const { return want_connection_; }
  void setWantConnection(bool wanted) { want_connection_ = wanted; }
  // A connect or disconnect runs: poll ticks do nothing meanwhile, and a tick answered during a
  // disconnect never connects again.
  void setOperationsInProgress(bool connect, bool disconnect) {
    connect_in_progress_ = connect;
    disconnect_in_progress_ = disconnect;
  }
  // Set by the first status query and by every session operation.
  bool statusRequested() const { return status_requested_; }
  void markStatusRequested() { status_requested_ = true; }
  // The conflict the last host status described, or the one a failed connect's own check found.
  const std::optional<VuruWfpConflict>& lastWfpDetails() const { return last_details_; }
  void setLastWfpDetails(std::optional<VuruWfpConflict> details) {
    last_details_ = std::move(details);
  }
  // A competing VPN the client's own check found, shown with a disconnected status.
  void setConflictWarning(std::optional<VuruWfpConflict> warning);

  // Folds a host reply into the status and publishes it; re-arms the poll unless the host is
  // idle. A malformed reply is handled like a failed poll.
  void ApplyStatusResponse(const QJsonObject& reply);
  // The one place the current status changes.
  void UpdateStatus(VuruVpnStatus next);
  using StatusCallback = std::function<void(const VuruVpnStatus&)>;
  // The status. The client's first query, while no operation has asked for the status yet,
  // asks the host first (a failure becomes the status as in any poll), and a query made while
  // that first request runs gets its answer too: nobody decides on the default status of a
  // client that has not heard from the host. Later queries get the current status at once.
  void GetStatus(StatusCallback done);
  // Marks the status as requested, runs one tick, then gives the status.
  void RefreshStatus(StatusCallback done);

  // One status request unless one is in flight or an operation runs; `after` runs when the
  // tick has finished or was skipped.
  void PollTick(std::function<void()> after = nullptr);
  void ScheduleNextPoll();
  void StopStatusPolling();
  bool pollArmed() const { return poll_timer_.pending(); }
  std::chrono::milliseconds currentPollInterval() const { return PollInterval(status_.status); }

 signals:
  void statusChanged(const vantora::ui::vuru::VuruVpnStatus& status);

 private:
  void HandleStatusPollFailure(const QString& text);
  // Applies a status reply, or connects again when it shows the host restarted and lost the
  // session the user wants; `finish` runs once either is done.
  void OnStatusReply(const QJsonObject& reply, bool restarted, std::function<void()> finish);
  std::optional<QString> HostEpoch() const;
  void OnTimer();
  bool UpdateInstallActive() const;
  QDateTime Now() const;

  Hooks hooks_;
  VuruVpnStatus status_;
  std::optional<QString> session_id_;
  std::optional<VuruWfpConflict> last_details_;
  std::optional<VuruWfpConflict> conflict_warning_;
  bool want_connection_ = false;
  bool connect_in_progress_ = false;
  bool disconnect_in_progress_ = false;
  bool status_requested_ = false;
  // The queries waiting for the first status request; none once it has ended.
  std::optional<std::vector<StatusCallback>> first_status_waiters_;
  bool in_flight_ = false;
  timing::ClockTimer poll_timer_;
};

}  // namespace vantora::ui::vuru
