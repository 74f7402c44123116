// The session client's request layers above the transport: the host epoch fetched once and sent
// with every request, one repeat after a host restart, the record of every exchange, and the
// translation of host codes and free error texts into Russian messages.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "ui/vuruipc/native_vuru_vpn_transport.h"

namespace vantora::ui::vuru {

// What the host says when it could not load the subscription behind an accepted link.
inline constexpr char kSubscriptionLoadFailed[] =
    "Не удалось загрузить настройки подключения. Проверьте интернет и попробуйте ещё раз.";

// Where the session client's exchanges are recorded (the connection diagnostics of the support
// code). Recording never changes the outcome of a request.
class ConnectionDiagnosticsSink {
 public:
  struct Exchange {
    QString method = {};
    std::chrono::milliseconds elapsed{};
    QString result = {};  // "passed", "rejected" or "unavailable"
    std::optional<QString> code = std::nullopt;
    std::optional<int> exit_code = std::nullopt;
    std::optional<qint64> stdout_bytes = std::nullopt;
  };

  virtual ~ConnectionDiagnosticsSink() = default;
  // A connect attempt begins: the last runtime report and host status are forgotten.
  virtual void BeginConnectAttempt() {}
  virtual void RecordExchange(const Exchange& exchange) { (void)exchange; }
  virtual void ObserveRuntime(const QJsonValue& diagnostics) { (void)diagnostics; }
  virtual void ObserveHostStatus(const QJsonObject& status, const QString& session_id) {
    (void)status;
    (void)session_id;
  }
  // The diagnostics snapshot with the client's state map filed under `state`.
  virtual nlohmann::ordered_json Snapshot(const QJsonObject& state);
  // The health-check explanation for a connect failure code, when there is one.
  virtual std::optional<QString> ExplainConnectFailure(const QString& code) {
    (void)code;
    return std::nullopt;
  }
};

using EpochResult = std::expected<QString, VuruVpnException>;

class VuruVpnServiceIpc : public QObject {
  Q_OBJECT

 public:
  // Neither the transport nor the diagnostics are owned; both outlive the client.
  VuruVpnServiceIpc(VuruVpnTransport* transport, ConnectionDiagnosticsSink* diagnostics,
                    QObject* parent = nullptr);

  // The known epoch unless `force_refresh`; otherwise host_identity is asked.
  void EnsureHostEpoch(bool force_refresh, std::function<void(EpochResult)> done);
  // The request with the known (or freshly fetched) epoch, repeated once with a fresh epoch when
  // the host was restarted meanwhile.
  void RequestWithEpochRetry(const QString& method, std::optional<std::chrono::milliseconds> budget,
                             std::optional<QString> params, std::function<void()> on_epoch_mismatch,
                             VuruReplyCallback done);
  void RequestWithDiagnostics(const QString& method, std::optional<QString> epoch,
                              std::optional<QString> params,
                              std::optional<std::chrono::milliseconds> budget,
                              VuruReplyCallback done);

  static bool IsEpochMismatchResponse(const QJsonObject& reply);
  static bool IsEpochMismatchOrRestartException(const VuruVpnException& error);
  // The reply's `diagnostic`: an object as it is, a text holding an object decoded, else empty.
  static QJsonObject ExtractDiagnostic(const QJsonObject& reply);
  static QString TranslateError(const QString& text);
  static std::optional<int> ParseClockSkewMinutes(const QString& text);
  QString ConnectErrorMessage(const QString& code, const std::optional<QString>& message) const;

  const std::optional<QString>& hostEpoch() const { return host_epoch_; }
  int connectAttempts() const { return connect_attempts_; }
  void setSessionId(QString id) { session_id_ = std::move(id); }

 private:
  VuruVpnTransport* transport_;
  ConnectionDiagnosticsSink* diagnostics_;
  std::optional<QString> host_epoch_;
  int connect_attempts_ = 0;
  QString session_id_;
};

}  // namespace vantora::ui::vuru
