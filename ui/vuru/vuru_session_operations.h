// The session client's operations: connect (subscription and competing-VPN checks first, then
// connect_vuru_vpn with the tunnel settings), disconnect, reconnect, releasing leftover
// protection, the host's retry, strict mode and auto-connect settings, and the support report.
// Every outcome of connect and disconnect ends in a status published through the poller; the
// other operations fail with a VuruVpnException.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <expected>
#include <functional>
#include <optional>

#include "client/runtime/controlpipe/method_table.h"
#include "ui/conflicts/vuru_conflict_detector.h"
#include "ui/conflicts/vuru_conflict_resolver.h"
#include "ui/settings/client_settings.h"
#include "ui/vuru/vuru_status_poller.h"
#include "ui/vuru/vuru_subscription_store.h"
#include "ui/vuruipc/vuru_vpn_service_ipc.h"

namespace vantora::ui::vuru {

inline constexpr char kMsgSaveSubscriptionFirst[] = "Сначала сохраните ссылку подписки Vantora";
// The code of a connect refused because no subscription link is stored.
inline constexpr char kSubscriptionNotStored[] = "subscription_not_stored";
inline constexpr char kMsgRestartingConnect[] = "Перезапускаем подключение…";
// The operations wait as long as the transport's own budget for their method (the window's wait in
// the method table), which lies above the per-request client's relay deadline, the host's
// watchdog and the session's deadline: a shorter wait here would report a timeout while the host
// is still finishing the operation.
inline constexpr std::chrono::milliseconds kConnectBudget =
    controlpipe::WindowWait("connect_vuru_vpn");
inline constexpr std::chrono::milliseconds kStopBudget = controlpipe::WindowWait("stop_vuru_vpn");
inline constexpr std::chrono::milliseconds kReleaseBudget =
    controlpipe::WindowWait("release_vuru_protection");
// retry_vuru_vpn, set_vuru_strict_mode and set_vuru_auto_connect.
inline constexpr std::chrono::milliseconds kSettingBudget =
    controlpipe::WindowWait("set_vuru_strict_mode");
inline constexpr std::chrono::milliseconds kReportBudget =
    controlpipe::WindowWait("save_vuru_report");
// The status poller's own, shorter wait: a poll that hangs is dropped and the next one asks again.
inline constexpr std::chrono::milliseconds kStatusBudget{10000};

inline constexpr char kMsgInvalidReportPath[] =
    "Не удалось определить путь к созданному архиву отчёта";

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

  // None on success. Fails with a VuruVpnException; polling is re-armed on failure.
  using Outcome = std::function<void(std::optional<VuruVpnException>)>;

  // `done` runs once the attempt has ended; the outcome is the published status.
  void connect(ConnectOptions options, std::function<void()> done = nullptr);
  // The same connect; `done` is also given why the attempt failed, as its published status says
  // it: no stored subscription, a leftover protection that was not released, or the host's
  // refusal or the request's failure with the user's text. An attempt that did not start (one
  // already runs), that a competing VPN application stopped (its warning is shown) or that a
  // stop or a newer connect overtook carries none.
  void connectWithOutcome(ConnectOptions options, Outcome done);
  void disconnect(std::function<void()> done = nullptr);
  // The competing-VPN check again: its finding, or none, becomes the conflict warning.
  void recheckConflict(std::function<void()> done = nullptr);
  // Closes the competing application (the host is asked first), checks again and connects
  // with `options` unless the conflict stays.
  void closeConflictingAppAndConnect(const conflicts::VuruConflictResolver& resolver,
                                     conflicts::ResolverClock* clock, ConnectOptions options,
                                     std::function<void(conflicts::ConflictResolutionResult)> done);
  // Remembers the settings, stops, then connects with them (the competing-VPN check included).
  void reconnect(settings::ClientSettings settings, std::function<void()> done = nullptr);
  // The connect after a host restart lost the wanted session: the remembered settings, no
  // competing-VPN check, and "Перезапускаем подключение…" while it runs.
  void resumeConnect(std::function<void()> done = nullptr);

  void releaseProtection(Outcome done);
  // retry_vuru_vpn; the reply is applied.
  void retryConnection(Outcome done);
  // set_vuru_strict_mode; the reply is applied.
  void setStrictMode(bool value, Outcome done);
  // set_vuru_auto_connect; the status stays as it is.
  void setAutoConnect(bool value, Outcome done);
  // save_vuru_report: the path of the archive the host wrote.
  void saveSupportReport(std::function<void(std::expected<QString, VuruVpnException>)> done);

  // The conflict behind a failed connect: the last host details, else the competing-VPN check,
  // whose finding becomes the last details. Calls back later, on the UI thread.
  void checkConflictOnFailure(std::function<void(std::optional<VuruWfpConflict>)> done);

  const std::optional<settings::ClientSettings>& rememberedSettings() const { return remembered_; }

  bool connectInProgress() const { return connect_in_progress_; }
  bool disconnectInProgress() const { return disconnect_in_progress_; }

 private:
  void SendConnect(int generation, QJsonObject params, Outcome done);
  void OnConnectRefused(const QJsonObject& reply, int generation, Outcome end);
  void OnConnectAccepted(const QJsonObject& reply);
  void OnConnectThrown(const VuruVpnException& error, int generation, Outcome end);
  // The failed connect's status: the protected status with the reason while the host protects,
  // else a new error status (polling stopped).
  void ShowConnectFailure(const QString& message, const std::optional<QString>& code,
                          const std::optional<VuruWfpConflict>& conflict, bool forget_session);
  // One of the setting-shaped requests: a refusal fails with its `error` (else `fallback`) and
  // the translated message; `apply` folds an accepted reply into the status.
  void SettingRequest(const QString& method, std::optional<QString> params, const char* fallback,
                      bool apply, Outcome done);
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
