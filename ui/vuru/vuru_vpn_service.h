// The desktop session client the home screen, the tray and the settings screen bind to: one per
// UI process, made by `create`. It owns the request transport and its layers, the status and its
// polling, the stored subscription, the competing-VPN check and closer, and the operations, and
// shows the current status as properties with one change signal.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "ui/conflicts/vuru_conflict_detector.h"
#include "ui/conflicts/vuru_conflict_resolver.h"
#include "ui/settings/client_settings.h"
#include "ui/vuruipc/native_vuru_vpn_transport.h"
#include "ui/vuru/vuru_session_operations.h"
#include "ui/vuru/vuru_status_poller.h"
#include "ui/vuru/vuru_subscription_store.h"
#include "ui/vuruipc/vuru_vpn_service_ipc.h"
#include "ui/vuru/vuru_vpn_status.h"

namespace vantora::ui::support {
struct CrashReportArgs;
}

namespace vantora::ui::vuru {

// A connection error or a WFP conflict as the crash report service sends it: the message, the
// diagnostics snapshot under "windowsDiagnostics", for a conflict also its fields and its JSON
// text as the stack, filed under the stored link's subscription id.
support::CrashReportArgs ConnectionErrorReport(const CrashReport& crash);

class VuruVpnService : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString status READ statusName NOTIFY statusChanged)
  Q_PROPERTY(bool healthy READ healthy NOTIFY statusChanged)
  Q_PROPERTY(bool connectedAndHealthy READ connectedAndHealthy NOTIFY statusChanged)
  Q_PROPERTY(bool isProtected READ isProtected NOTIFY statusChanged)
  Q_PROPERTY(bool protectionActive READ protectionActive NOTIFY statusChanged)
  Q_PROPERTY(bool cleanupVerified READ cleanupVerified NOTIFY statusChanged)
  Q_PROPERTY(bool strictMode READ strictMode NOTIFY statusChanged)
  Q_PROPERTY(bool fallbackDirect READ fallbackDirect NOTIFY statusChanged)
  Q_PROPERTY(bool clockSkew READ clockSkew NOTIFY statusChanged)
  Q_PROPERTY(int reconnectAttempt READ reconnectAttempt NOTIFY statusChanged)
  // 0 when the host gave no round-trip measure.
  Q_PROPERTY(int pingMs READ pingMs NOTIFY statusChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY statusChanged)
  Q_PROPERTY(QString errorCode READ errorCode NOTIFY statusChanged)
  Q_PROPERTY(QString sessionId READ sessionId NOTIFY statusChanged)
  // Invalid when not known.
  Q_PROPERTY(QDateTime connectedSince READ connectedSince NOTIFY statusChanged)
  Q_PROPERTY(QDateTime checkedAt READ checkedAt NOTIFY statusChanged)
  Q_PROPERTY(bool hasWfpConflict READ hasWfpConflict NOTIFY statusChanged)
  Q_PROPERTY(QString wfpConflictMessage READ wfpConflictMessage NOTIFY statusChanged)
  Q_PROPERTY(QString wfpConflictExplanation READ wfpConflictExplanation NOTIFY statusChanged)
  Q_PROPERTY(bool hasConflictWarning READ hasConflictWarning NOTIFY statusChanged)
  Q_PROPERTY(QString conflictWarningMessage READ conflictWarningMessage NOTIFY statusChanged)
  Q_PROPERTY(QString subscriptionUrl READ subscriptionUrl NOTIFY subscriptionChanged)

 public:
  // What the service is built from; every member has the platform's default.
  struct Parts {
    // None: the core program and token file the transport resolves itself.
    std::optional<NativeVuruVpnTransport::Options> transport = std::nullopt;
    // Not owned; none: the system clock.
    Clock* clock = nullptr;
    // None: the default storage file (in memory only when none can be chosen).
    std::optional<std::optional<std::filesystem::path>> subscription_file = std::nullopt;
    // None: netsh, route print, then the platform's interface list.
    std::optional<conflicts::AdapterSource> adapters = std::nullopt;
    // None: tasklist and taskkill.
    std::unique_ptr<conflicts::ConflictProcessController> processes = nullptr;
    // Not owned; none: steady time and Qt's timers.
    conflicts::ResolverClock* resolver_clock = nullptr;
    // Where the connection diagnostics go; none: nowhere. Not owned.
    ConnectionDiagnosticsSink* diagnostics = nullptr;
    // The crash report service; empty: reports are dropped.
    std::function<void(const CrashReport&)> report_crash = nullptr;
    // True while an update installs; empty: never.
    std::function<bool()> update_install_active = nullptr;
    // None: this process's id.
    std::optional<qint64> ui_pid = std::nullopt;
    // The user's tunnel settings at the moment of a connect; empty: the remembered ones.
    std::function<std::optional<settings::ClientSettings>()> settings = nullptr;
  };

  // The service of this UI process with the platform's defaults.
  static std::unique_ptr<VuruVpnService> create(QObject* parent = nullptr);
  explicit VuruVpnService(Parts parts, QObject* parent = nullptr);
  ~VuruVpnService() override;

  const VuruVpnStatus& currentStatus() const { return poller_->status(); }
  // The connection diagnostics snapshot for the current status.
  nlohmann::ordered_json connectionDiagnostics() const;

  QString statusName() const { return ConnectionStatusName(currentStatus().status); }
  bool healthy() const { return currentStatus().healthy; }
  bool connectedAndHealthy() const;
  bool isProtected() const { return currentStatus().isProtected(); }
  bool protectionActive() const { return currentStatus().protectionActive; }
  bool cleanupVerified() const { return currentStatus().cleanupVerified; }
  bool strictMode() const { return currentStatus().strictMode; }
  bool fallbackDirect() const { return currentStatus().fallbackDirect; }
  bool clockSkew() const { return currentStatus().isClockSkew(); }
  int reconnectAttempt() const { return currentStatus().reconnectAttempt; }
  int pingMs() const { return currentStatus().pingMs.value_or(0); }
  QString errorMessage() const { return currentStatus().errorMessage.value_or(QString()); }
  QString errorCode() const { return currentStatus().errorCode.value_or(QString()); }
  QString sessionId() const { return currentStatus().sessionId.value_or(QString()); }
  QDateTime connectedSince() const { return currentStatus().connectedSince.value_or(QDateTime()); }
  QDateTime checkedAt() const { return currentStatus().checkedAt.value_or(QDateTime()); }
  bool hasWfpConflict() const { return currentStatus().wfpConflict.has_value(); }
  QString wfpConflictMessage() const;
  QString wfpConflictExplanation() const;
  bool hasConflictWarning() const { return currentStatus().conflictWarning.has_value(); }
  QString conflictWarningMessage() const;
  QString subscriptionUrl() const;

  // The session as the views drive it; each ends in a published status.
  Q_INVOKABLE void connectVpn();
  Q_INVOKABLE void disconnectVpn();
  // Runs the connect again without the competing-VPN check (the user chose to go on).
  Q_INVOKABLE void connectIgnoringConflict();
  Q_INVOKABLE void recheckConflict();
  Q_INVOKABLE void closeConflictingAppAndConnect();
  // Failures come back through operationFailed.
  Q_INVOKABLE void retryConnection();
  Q_INVOKABLE void releaseProtection();
  Q_INVOKABLE void setStrictMode(bool value);
  Q_INVOKABLE void setAutoConnect(bool value);
  // The path through supportReportSaved, a failure through operationFailed.
  Q_INVOKABLE void saveSupportReport();
  // The Russian reason when the link is refused, else the empty text.
  Q_INVOKABLE QString saveSubscription(const QString& link);
  Q_INVOKABLE void refreshStatus();

  // The status, asking the host first while nothing has asked for one yet.
  void getStatus(std::function<void(const VuruVpnStatus&)> done);
  // One poll tick now, then the status.
  void refreshStatus(std::function<void(const VuruVpnStatus&)> done);
  // The current strict mode, the host asked first when no status was asked for yet.
  void getStrictMode(std::function<void(bool)> done);

  // The subscription with its link and expiry; saving arms one poll tick.
  std::optional<VuruSubscription> getSubscription();
  std::expected<VuruSubscription, QString> saveSubscriptionLink(const QString& link);
  std::optional<VuruSubscription> updateSubscription() const;

  // The parts for callers that need the full forms (settings screen, tray, start-up, tests).
  VuruSessionOperations& operations() { return *operations_; }
  VuruStatusPoller& poller() { return *poller_; }
  VuruVpnServiceIpc& ipc() { return *ipc_; }
  VuruSubscriptionStore& subscriptions() { return *subscriptions_; }
  conflicts::VuruConflictResolver& resolver() { return *resolver_; }
  conflicts::ResolverClock& resolverClock() { return *resolver_clock_; }

 signals:
  // Every published status, in order.
  void statusChanged();
  void vuruStatusChanged(const vantora::ui::vuru::VuruVpnStatus& status);
  void subscriptionChanged();
  void operationFailed(const QString& operation, const QString& code, const QString& message);
  void supportReportSaved(const QString& path);
  void conflictCloseFinished(bool closed, const QString& message);

 private:
  void ReportOutcome(const char* operation, const std::optional<VuruVpnException>& failure);
  VuruSessionOperations::ConnectOptions ConnectOptionsNow(bool ignore_conflict) const;
  // The snapshot of the current status with the facts of the status a crash report is for.
  nlohmann::ordered_json ReportDiagnostics(const VuruVpnStatus& reported) const;

  std::unique_ptr<ConnectionDiagnosticsSink> own_diagnostics_;
  ConnectionDiagnosticsSink* diagnostics_;
  std::unique_ptr<NativeVuruVpnTransport> transport_;
  std::unique_ptr<VuruVpnServiceIpc> ipc_;
  Clock* clock_;
  std::unique_ptr<VuruStatusPoller> poller_;
  std::unique_ptr<VuruSubscriptionStore> subscriptions_;
  std::unique_ptr<conflicts::VuruConflictDetector> detector_;
  std::unique_ptr<conflicts::ConflictProcessController> processes_;
  conflicts::ResolverClock* resolver_clock_;
  std::function<std::optional<settings::ClientSettings>()> settings_;
  std::unique_ptr<conflicts::VuruConflictResolver> resolver_;
  std::unique_ptr<VuruSessionOperations> operations_;
};

}  // namespace vantora::ui::vuru
