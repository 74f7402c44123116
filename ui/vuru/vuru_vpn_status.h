// The desktop session status the UI shows: the host's session status folded into eight client
// states, the fold itself (one host reply → the next status and what the client must do about
// its session id and polling), and how often the status is polled in each state.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "ui/vuru/vuru_wfp_conflict.h"

namespace vantora::ui::vuru {

enum class VuruConnectionStatus {
  kDisconnected,
  kConnecting,
  kConnected,
  kDisconnecting,
  kError,
  kProtected,
  kReconnecting,
  kDegraded,
};

// "disconnected", "connecting", …: the state text of diagnostics and crash reports.
QString ConnectionStatusName(VuruConnectionStatus status);

struct VuruVpnStatus {
  VuruConnectionStatus status = VuruConnectionStatus::kDisconnected;
  bool healthy = false;
  std::optional<QDateTime> checkedAt = std::nullopt;
  std::optional<QDateTime> connectedSince = std::nullopt;  // UTC
  std::optional<QString> errorMessage = std::nullopt;
  std::optional<QString> errorCode = std::nullopt;
  std::optional<VuruWfpConflict> wfpConflict = std::nullopt;
  std::optional<VuruWfpConflict> conflictWarning = std::nullopt;
  std::optional<QString> sessionId = std::nullopt;
  bool protectionActive = false;
  bool cleanupVerified = false;
  int reconnectAttempt = 0;
  bool strictMode = false;
  bool fallbackDirect = false;
  std::optional<int> pingMs = std::nullopt;  // 1 or more

  // Protected, or protection in force outside the connected, reconnecting and degraded states.
  bool isProtected() const;
  // Connected, healthy, and checked less than 15 whole seconds before `now`.
  bool isConnectedAndHealthy(const QDateTime& now) const;
  // The message says the machine's clock is off.
  bool isClockSkew() const;
  // "VuruVpnStatus(status: …, healthy: …, …, error: …)" for logs.
  QString ToString() const;
};

// What the client does with its own session id after a reply.
enum class SessionIdEffect { kKeep, kSetWhenNonEmpty, kSet, kClear };

struct StatusFold {
  VuruVpnStatus status;
  // The conflict the reply's details (or its competing-filter code) describe.
  std::optional<VuruWfpConflict> wfpDetails = std::nullopt;
  SessionIdEffect sessionEffect = SessionIdEffect::kKeep;
  QString session;              // the reply's session, else the client's
  bool wantConnection = false;  // the reply proves a live connection: connection is wanted
  bool stopPolling = false;     // an idle host: no further poll is armed
};

// The message functions of the request layer (VuruVpnServiceIpc).
struct StatusMessages {
  std::function<QString(const QString& code, const std::optional<QString>& host_message)>
      connect_error;
  std::function<QString(const QString& text)> translate;
};

inline constexpr char kMsgHealthCheckFailed[] = "Проверка соединения не удалась";
inline constexpr char kStatusReplyMalformed[] = "status_reply_malformed";

// The next status for a host reply to any session method. Fails (kStatusReplyMalformed) when a
// member the fold reads has an unexpected JSON type.
std::expected<StatusFold, QString> FoldStatusReply(const VuruVpnStatus& current,
                                                   const QJsonObject& reply,
                                                   const std::optional<QString>& client_session,
                                                   const QDateTime& now,
                                                   const StatusMessages& messages);

inline constexpr char kReportConnectionError[] = "WINDOWS_CONNECTION_ERROR";
inline constexpr char kReportWfpConflict[] = "WINDOWS_WFP_PRIORITY_CONFLICT";

// The crash report code to file when `next` replaces `current`: for an error, or a protected
// status with a code and a message, unless it repeats the current status, code and conflict or
// is the host retrying its health check. None: nothing to report.
std::optional<QString> CrashReportCode(const VuruVpnStatus& current, const VuruVpnStatus& next);

// A connection start as the host gives it: ISO 8601 text (turned to UTC), or a positive whole
// number of milliseconds since 1970; anything else is none.
std::optional<QDateTime> ReadConnectedSince(const QJsonValue& value);

// The state map the connection diagnostics file under `state`: the status's own facts, and
// whether a session id and a host epoch are known.
QJsonObject ConnectionStateMap(const VuruVpnStatus& status, bool session_present,
                               bool host_identity_present);

// 1 s while connecting, connected, protected, reconnecting or degraded; 3 s otherwise.
std::chrono::milliseconds PollInterval(VuruConnectionStatus status);

}  // namespace vantora::ui::vuru
