// What the desktop session client last learned about a connection attempt, kept small and
// allow-listed so that it can travel in a crash report: the runtime report the host sends with
// its replies, the last host status and the last 12 requests to the core. Only known keys and
// known values are copied, every number is bounded and every text is checked against a fixed
// list. Its records keep their members in the order they are written in (an ordered JSON object),
// as they travel in a crash report. Also the Russian explanation of a connect failure found by
// the health probes.
//
// Owned by the session client (as its ConnectionDiagnosticsSink); runs on the UI thread.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/runtime/internal/context/clock.h"
#include "ui/vuruipc/vuru_vpn_service_ipc.h"

namespace vantora::ui::diagnostics {

inline constexpr int kMaxIpcRecords = 12;

class WindowsConnectionDiagnostics : public vuru::ConnectionDiagnosticsSink {
 public:
  // `clock` is not owned; none: the system clock.
  explicit WindowsConnectionDiagnostics(Clock* clock = nullptr);

  // Forgets the runtime report and the host status; the request ring stays.
  void beginAttempt();
  // A runtime report of any shape; anything but a schema 1 object changes nothing.
  void observe(const QJsonValue& report);
  // A host status; one whose state is not known changes nothing. An empty `expected_session`
  // means none was expected.
  void observeStatus(const QJsonObject& status, const std::optional<QString>& expected_session);
  void recordIpc(const QString& method, std::chrono::milliseconds elapsed, const QString& result,
                 const std::optional<QString>& code, std::optional<qint64> exit_code = std::nullopt,
                 std::optional<qint64> stdout_bytes = std::nullopt);
  // The report block with the caller's state map.
  nlohmann::ordered_json snapshot(const QJsonObject& state) const;
  // The health probes' reading of a connect failure, or none (the caller words it then).
  std::optional<QString> explanation(const QString& code) const;

  // The session client's side.
  void BeginConnectAttempt() override { beginAttempt(); }
  void RecordExchange(const Exchange& exchange) override;
  void ObserveRuntime(const QJsonValue& diagnostics) override { observe(diagnostics); }
  void ObserveHostStatus(const QJsonObject& status, const QString& session_id) override;
  nlohmann::ordered_json Snapshot(const QJsonObject& state) override { return snapshot(state); }
  std::optional<QString> ExplainConnectFailure(const QString& code) override {
    return explanation(code);
  }

 private:
  QString Now() const;

  Clock* clock_;
  std::optional<nlohmann::ordered_json> runtime_;
  std::optional<nlohmann::ordered_json> last_host_status_;
  nlohmann::ordered_json ipc_ = nlohmann::ordered_json::array();
};

}  // namespace vantora::ui::diagnostics
