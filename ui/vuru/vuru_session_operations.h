// The session client's operations: connect (subscription and competing-VPN checks first, then
// connect_vuru_vpn with the tunnel settings), disconnect, and releasing leftover protection. Every
// outcome of connect and disconnect ends in a status published through the poller.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <functional>
#include <optional>

#include "ui/conflicts/vuru_conflict_detector.h"
#include "ui/conflicts/vuru_conflict_resolver.h"
#include "ui/settings/client_settings.h"
#include "ui/vuru/vuru_status_poller.h"
#include "ui/vuru/vuru_subscription_store.h"
#include "ui/vuru/vuru_vpn_service_ipc.h"

namespace vantora::ui::vuru {

inline constexpr char kMsgSaveSubscriptionFirst[] = "Сначала сохраните ссылку подписки Vantora";
inline constexpr char kMsgRestartingConnect[] = "Перезапускаем подключение…";
inline constexpr std::chrono::milliseconds kConnectBudget{90000};
inline constexpr std::chrono::milliseconds kStopBudget{90000};
inline constexpr std::chrono::milliseconds kReleaseBudget{90000};

// The connect_vuru_vpn parameters for a link, the UI's process id and the tunnel settings.
QJsonObject BuildConnectParams(const QString& subscription_url, qint64 ui_pid,
                               const settings::ClientSettings& settings);

class VuruSessionOperations : public QObject {
  Q_OBJECT

 public:
  struct ConnectOptions {
    std::optional<settings::ClientSettings> settings = std::nullopt;
    bool ignoreConflict = false;
    std::optional<QString> initialStatusMessage = std::nullopt;
  };

  // Nothing is owned; everything outlives the operations.
  VuruSessionOperations(VuruVpnServiceIpc* ipc, VuruStatusPoller* poller,
                        VuruSubscriptionStore* subscriptions,
                        const conflicts::VuruConflictDetector* detector, qint64 ui_pid,
                        QObject* parent = nullptr);

  // `done` runs once the attempt has ended; the outcome is the published status.
  void connect(ConnectOptions options, std::function<void()> done = nullptr);
  void disconnect(std::function<void()> done = nullptr);
  // The competing-VPN check again: its finding, or none, becomes the conflict warning.
  void recheckConflict(std::function<void()> done = nullptr);
  // Closes the competing application (the host is asked first), checks again and connects
  // with `options` unless the conflict stays.
  void closeConflictingAppAndConnect(const conflicts::VuruConflictResolver& resolver,
                                     conflicts::ResolverClock* clock, ConnectOptions options,
                                     std::function<void(conflicts::ConflictResolutionResult)> done);
  // Fails with a VuruVpnException; polling is re-armed on failure.
  void releaseProtection(std::function<void(std::optional<VuruVpnException>)> done);

  bool connectInProgress() const { return connect_in_progress_; }
  bool disconnectInProgress() const { return disconnect_in_progress_; }

 private:
  void SendConnect(int generation, QJsonObject params, std::function<void()> done);
  void OnConnectRefused(const QJsonObject& reply);
  void OnConnectAccepted(const QJsonObject& reply);
  void OnConnectThrown(const VuruVpnException& error);
  void OnStopReply(const VuruReplyResult& result);
  void MarkExpiredFor(const QString& code);
  void PublishDisconnected();
  void ShowConflictWarning(std::optional<VuruWfpConflict> warning);
  void SetBusy(bool connect, bool value);
  QDateTime Now() const;

  VuruVpnServiceIpc* ipc_;
  VuruStatusPoller* poller_;
  VuruSubscriptionStore* subscriptions_;
  const conflicts::VuruConflictDetector* detector_;
  qint64 ui_pid_;
  int generation_ = 0;
  bool connect_in_progress_ = false;
  bool disconnect_in_progress_ = false;
  std::optional<settings::ClientSettings> remembered_;
  std::optional<VuruWfpConflict> conflict_warning_;
};

}  // namespace vantora::ui::vuru
