// The desktop session client the home screen, the tray and the settings screen bind to: one per
// UI process, made by `create`. It owns the request transport and its layers, the status and its
// polling, the stored subscription, the competing-VPN check and closer, and the operations; the
// views reach them through `VuruHomeSessionClient`, the settings session and the support bundle,
// which are handed its parts, and follow the status through the poller's `statusChanged`.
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
  };

  // The service of this UI process with the platform's defaults.
  static std::unique_ptr<VuruVpnService> create(QObject* parent = nullptr);
  explicit VuruVpnService(Parts parts, QObject* parent = nullptr);
  ~VuruVpnService() override;

  const VuruVpnStatus& currentStatus() const { return poller_->status(); }
  // The connection diagnostics snapshot for the current status.
  nlohmann::ordered_json connectionDiagnostics() const;

  // The stored subscription's link; empty when none is stored.
  QString subscriptionUrl() const;

  // The status, asking the host first while nothing has asked for one yet.
  void getStatus(std::function<void(const VuruVpnStatus&)> done);
  // One poll tick now, then the status.
  void refreshStatus(std::function<void(const VuruVpnStatus&)> done);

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

 private:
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
  std::unique_ptr<conflicts::VuruConflictResolver> resolver_;
  std::unique_ptr<VuruSessionOperations> operations_;
};

}  // namespace vantora::ui::vuru
