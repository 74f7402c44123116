/*
 * Turns a host reply into the next client status and derives reports, names and poll intervals
 * from such statuses. FoldStatusReply hands the reply to Fold, which first reads the members it
 * needs, gives up if one has the wrong type, and then picks a single branch by error code, state
 * and flags. The order of those branches decides what a reply with several signals becomes. The
 * result carries the new status together with what the caller must do about its session id and
 * polling. Nothing here keeps state between calls: the current status, the client's session id and
 * the time are passed in.
 */
#include "ui/vuru/vuru_vpn_status.h"

#include <QJsonValue>
#include <cmath>

#include "ui/vuruipc/vuru_vpn_service_ipc.h"

namespace vantora::ui::vuru {
namespace {

using Status = VuruConnectionStatus;

// A checked health verdict is fresh for this long.
constexpr qint64 kHealthFreshSeconds = 15;

// Reads members of the diagnostic and the reply; a member of an unexpected type marks the reply
// malformed and reads as absent.
class ReplyReader {
 public:
  // The flag stays set once a read has failed, so it is worth asking only after the last read. The
  // static FirstPresent cannot set it.
  bool malformed() const { return malformed_; }

  // The first member of the objects that exists and is not null.
  static QJsonValue FirstPresent(std::initializer_list<const QJsonObject*> objects,
                                 const char* name) {
    for (const QJsonObject* object : objects) {
      QJsonValue value = object->value(QLatin1String(name));
      // A null counts as missing, so a null in the diagnostic does not hide a value in the outer
      // reply.
      if (!value.isUndefined() && !value.isNull()) return value;
    }
    return QJsonValue(QJsonValue::Undefined);
  }

  // Tries the pairs in the order given. The first member present decides: a wrong type there marks
  // the reply malformed even if a later pair holds good text, and an empty string is returned as
  // it is.
  std::optional<QString> FirstText(
      std::initializer_list<std::pair<const QJsonObject*, const char*>> members) {
    for (const auto& [object, name] : members) {
      QJsonValue value = object->value(QLatin1String(name));
      if (value.isUndefined() || value.isNull()) continue;
      if (!value.isString()) return Bad<std::optional<QString>>();
      return value.toString();
    }
    return std::nullopt;
  }

  // Accepts only a JSON boolean. Absent and null read as false, but 1 or "true" marks the whole
  // reply malformed.
  bool IsTrue(const QJsonObject& object, const char* name) {
    QJsonValue value = object.value(QLatin1String(name));
    if (value.isUndefined() || value.isNull()) return false;
    if (!value.isBool()) return Bad<bool>();
    return value.toBool();
  }

  std::optional<int> FirstInteger(std::initializer_list<const QJsonObject*> objects,
                                  const char* name) {
    QJsonValue value = FirstPresent(objects, name);
    if (value.isUndefined()) return std::nullopt;
    // The range is checked before the cast, because converting a double that does not fit an int
    // is undefined behaviour. Fractions are cut toward zero: 2.9 gives 2.
    if (!value.isDouble() || std::abs(value.toDouble()) > INT32_MAX) {
      return Bad<std::optional<int>>();
    }
    return static_cast<int>(std::trunc(value.toDouble()));
  }

 private:
  // Records the failure and returns an empty value (nullopt or false), so Fold can read on and
  // test for trouble once.
  template <typename T>
  T Bad() {
    malformed_ = true;
    return T{};
  }
  bool malformed_ = false;
};

// Text that is no valid time gives none and does not mark the reply malformed. Qt takes ISO text
// without an offset as local time, so toUTC() shifts it.
std::optional<QDateTime> IsoTime(const QJsonValue& value) {
  if (!value.isString() || value.toString().isEmpty()) return std::nullopt;
  QDateTime when = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
  if (!when.isValid()) return std::nullopt;
  return when.toUTC();
}

// A whole number of 1 or more, from a JSON number.
std::optional<qint64> PositiveWhole(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  // The upper limit lies below 2^53, so the double still holds the whole number exactly and fits a
  // qint64. For example 42 passes, while 0 and 1.5 give none.
  if (number < 1 || number != std::floor(number) || number > 9.0e15) return std::nullopt;
  return static_cast<qint64>(number);
}

}  // namespace

// The keys are the same for every status: an unknown check time is written as null, not left out.
// Session and host identity appear only as yes or no, never as their values.
QJsonObject ConnectionStateMap(const VuruVpnStatus& status, bool session_present,
                               bool host_identity_present) {
  return QJsonObject{
      {"state", ConnectionStatusName(status.status)},
      {"healthy", status.healthy},
      {"healthCheckedAt", status.checkedAt
                              ? QJsonValue(status.checkedAt->toUTC().toString(Qt::ISODateWithMs))
                              : QJsonValue(QJsonValue::Null)},
      {"protectionActive", status.protectionActive},
      {"cleanupVerified", status.cleanupVerified},
      {"strictMode", status.strictMode},
      {"fallbackDirect", status.fallbackDirect},
      {"sessionPresent", session_present},
      {"hostIdentityPresent", host_identity_present},
      {"reconnectAttempt", status.reconnectAttempt},
  };
}

std::optional<QDateTime> ReadConnectedSince(const QJsonValue& value) {
  // Text is read only as ISO time, so digits in quotes are not taken as milliseconds.
  if (value.isString()) return IsoTime(value);
  if (auto ms = PositiveWhole(value)) return QDateTime::fromMSecsSinceEpoch(*ms, Qt::UTC);
  return std::nullopt;
}

namespace {

// Works in two phases: everything is read into locals first, then one branch builds the status
// from them. Branches that start from current keep what they do not overwrite; those that build a
// new VuruVpnStatus drop older facts such as the ping or a conflict.
std::optional<StatusFold> Fold(const VuruVpnStatus& current, const QJsonObject& reply,
                               const std::optional<QString>& client_session, const QDateTime& now,
                               const StatusMessages& messages) {
  ReplyReader read;
  const QJsonObject diag = VuruVpnServiceIpc::ExtractDiagnostic(reply);
  const QJsonObject* d = &diag;
  const QJsonObject* r = &reply;

  StatusFold fold;
  // The conflict is handed out beside the status. No branch below writes it into next.wfpConflict,
  // so applying it is up to the caller.
  fold.wfpDetails = VuruWfpConflict::parse(diag.value(QStringLiteral("details")));
  // The diagnostic is asked before the outer reply, and errorCode before error within each.
  const std::optional<QString> code =
      read.FirstText({{d, "errorCode"}, {d, "error"}, {r, "errorCode"}, {r, "error"}});
  const std::optional<QString> host_message =
      read.FirstText({{d, "errorMessage"}, {r, "errorMessage"}});
  // Details that parse are more specific and win; the code supplies a general conflict only when
  // there are none.
  if (!fold.wfpDetails && code &&
      (code->contains(QStringLiteral("competing_filter")) ||
       code->contains(QStringLiteral("priority_conflict")))) {
    fold.wfpDetails = VuruWfpConflict::fromCompetingFilter();
  }
  const QString state =
      read.FirstText({{d, "state"}, {r, "state"}}).value_or(QStringLiteral("unknown"));
  const bool healthy = read.IsTrue(diag, "healthy");
  const bool protection = read.IsTrue(diag, "protectionActive");
  const bool cleanup = read.IsTrue(diag, "cleanupVerified");
  std::optional<int> ping;
  // A ping of 0, a fraction or a value beyond int is dropped without failing the reply, since
  // neither helper marks it malformed.
  if (auto value = PositiveWhole(ReplyReader::FirstPresent({d, r}, "pingMs"));
      value && *value <= INT32_MAX) {
    ping = static_cast<int>(*value);
  }
  const std::optional<QDateTime> checked = IsoTime(diag.value(QStringLiteral("checkedAt")));
  const std::optional<QDateTime> since =
      ReadConnectedSince(ReplyReader::FirstPresent({d, r}, "connectedSince"));
  // Here the outer reply comes before the diagnostic. An empty id still counts as given, so it
  // replaces the client's id in session; kept_session exists for branches that must not lose it
  // that way.
  const std::optional<QString> reply_session = read.FirstText({{r, "sessionId"}, {d, "sessionId"}});
  const std::optional<QString> session = reply_session ? reply_session : client_session;
  const bool strict = read.IsTrue(diag, "strictMode") || read.IsTrue(reply, "strictMode");
  // The state "degraded" implies direct fallback even when neither flag is set.
  const bool fallback = read.IsTrue(diag, "fallbackDirect") ||
                        read.IsTrue(reply, "fallbackDirect") || state == QStringLiteral("degraded");
  const int degraded_attempts = read.FirstInteger({d, r}, "degradedAttempts").value_or(0);
  const int reconnect_attempt = read.FirstInteger({d, r}, "reconnectAttempt").value_or(1);
  const bool has_code = code && !code->isEmpty();
  auto is = [&state](const char* name) { return state == QLatin1String(name); };
  // The client's session id once "set when non-empty" has run.
  const std::optional<QString> kept_session =
      session && !session->isEmpty() ? session : client_session;

  // Must stay after the last read: a wrong type found later would go unnoticed. It also means that
  // a bad member rejects the reply even if the chosen branch would not use it.
  if (read.malformed()) return std::nullopt;
  fold.session = session.value_or(QString());
  VuruVpnStatus& next = fold.status;
  // Checked before the state, so a retry of the health check keeps the status shown so far,
  // whatever state comes with it. Only flags, session id and error text are refreshed.
  if (code == QStringLiteral("vuru_health_retry")) {
    fold.sessionEffect = SessionIdEffect::kSetWhenNonEmpty;
    next = current;
    next.protectionActive = protection;
    next.cleanupVerified = cleanup;
    next.sessionId = kept_session;
    next.errorMessage.reset();
    next.errorCode.reset();
    next.fallbackDirect = false;
    // Undoes an unhealthy verdict from an earlier reply while the host is still retrying. In other
    // states the flag stays as it was.
    if (current.status == Status::kConnected) next.healthy = true;
  } else if (is("connected")) {
    // Example: state "connected", healthy true, sessionId "s1" and pingMs 0 give kConnected with
    // session s1 and no ping, and tell the caller that a connection is wanted.
    fold.wantConnection = true;
    fold.sessionEffect = SessionIdEffect::kSet;
    next = current;
    next.status = Status::kConnected;
    next.healthy = healthy;
    next.protectionActive = protection;
    next.cleanupVerified = cleanup;
    next.sessionId = session;
    if (checked) next.checkedAt = checked;
    // The host's time wins, then the one already known, then now. Without the middle step, a host
    // that sends no start time would restart the connection's age at each poll.
    next.connectedSince = since                    ? since
                          : current.connectedSince ? current.connectedSince
                                                   : now.toUTC();
    // Overwritten even when there is none, so an old ping does not linger.
    next.pingMs = ping;
    next.reconnectAttempt = 0;
    next.strictMode = strict;
    next.fallbackDirect = false;
    if (!healthy) next.errorMessage = QString::fromUtf8(kMsgHealthCheckFailed);
  } else if (is("degraded") || (fallback && !is("connected") && !is("reconnecting") &&
                                !is("idle") && !is("stopping"))) {
    // Also reached by other states with fallback on: "connecting" with fallbackDirect true becomes
    // degraded. Because this comes before the protected branch, a "protected" reply with fallback
    // set ends here too.
    fold.sessionEffect = SessionIdEffect::kSet;
    next = VuruVpnStatus{.status = Status::kDegraded,
                         .errorCode = code,
                         .sessionId = session,
                         .cleanupVerified = cleanup,
                         .reconnectAttempt = degraded_attempts,
                         .strictMode = strict,
                         .fallbackDirect = true};
    if (has_code) next.errorMessage = messages.connect_error(*code, host_message);
  } else if (is("reconnecting")) {
    fold.sessionEffect = SessionIdEffect::kSet;
    // The start time survives the drop, so a reconnect does not look like a new connection.
    next = VuruVpnStatus{.status = Status::kReconnecting,
                         .connectedSince = since ? since : current.connectedSince,
                         .sessionId = session,
                         .protectionActive = protection,
                         .cleanupVerified = cleanup,
                         .reconnectAttempt = reconnect_attempt,
                         .strictMode = strict};
    // The plain retry code gets no message, since the reconnecting status already tells the user
    // as much.
    if (has_code && *code != QStringLiteral("vuru_reconnect_retry")) {
      next.errorMessage = messages.translate(*code);
    }
  } else if (is("protected") || (protection && !is("connected") && !is("reconnecting"))) {
    // Active protection outranks "idle", "stopping" and "connecting", which are tested below. An
    // idle reply with protection on therefore neither clears the session id nor stops the polling.
    fold.sessionEffect = SessionIdEffect::kSet;
    next = VuruVpnStatus{.status = Status::kProtected,
                         .errorCode = code,
                         .sessionId = session,
                         .protectionActive = true,
                         .cleanupVerified = cleanup,
                         .strictMode = strict};
    if (has_code) next.errorMessage = messages.connect_error(*code, host_message);
  } else if (is("idle")) {
    // Reached only when protection is off. This is the one branch that ends polling and makes the
    // client forget its session; the status falls back to the default kDisconnected.
    fold.sessionEffect = SessionIdEffect::kClear;
    fold.stopPolling = true;
    next = VuruVpnStatus{.cleanupVerified = cleanup, .strictMode = strict};
  } else if (is("stopping")) {
    // The session effect stays kKeep: the shown status takes the reply's session, while the
    // caller's own id is left alone until the host reports the end.
    next = current;
    next.status = Status::kDisconnecting;
    next.healthy = false;
    next.connectedSince.reset();
    next.protectionActive = protection;
    next.cleanupVerified = cleanup;
    next.sessionId = session;
    next.strictMode = strict;
    // Can be true here, because "stopping" is kept out of the degraded branch.
    next.fallbackDirect = fallback;
  } else if (is("connecting") || is("preparing")) {
    next = current;
    next.status = Status::kConnecting;
    next.healthy = false;
    // Without a time in the reply, the one in the current status is kept.
    if (since) next.connectedSince = since;
    next.protectionActive = protection;
    next.cleanupVerified = cleanup;
    next.sessionId = session;
    next.strictMode = strict;
    next.fallbackDirect = false;
  } else {
    // Catches unnamed and missing states. A reply with just errorCode "vuru_engine_exited" has
    // state "unknown" and becomes kError with the message for that code; with no code, the state
    // text is passed instead. An error reply that names no session must not erase the client's id.
    fold.sessionEffect = SessionIdEffect::kSetWhenNonEmpty;
    next = VuruVpnStatus{
        .status = protection ? Status::kProtected : Status::kError,
        .errorMessage = messages.connect_error(has_code ? *code : state, host_message),
        .errorCode = code,
        .sessionId = kept_session,
        .protectionActive = protection,
        .cleanupVerified = cleanup,
        .strictMode = strict};
  }
  return fold;
}

}  // namespace

QString ConnectionStatusName(VuruConnectionStatus status) {
  switch (status) {
    case Status::kDisconnected:
      return QStringLiteral("disconnected");
    case Status::kConnecting:
      return QStringLiteral("connecting");
    case Status::kConnected:
      return QStringLiteral("connected");
    case Status::kDisconnecting:
      return QStringLiteral("disconnecting");
    case Status::kError:
      return QStringLiteral("error");
    case Status::kProtected:
      return QStringLiteral("protected");
    case Status::kReconnecting:
      return QStringLiteral("reconnecting");
    case Status::kDegraded:
      return QStringLiteral("degraded");
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers that warn
  // about unhandled enumerators will point here when a state is added.
  return QStringLiteral("disconnected");
}

bool VuruVpnStatus::isProtected() const {
  if (status == Status::kProtected) return true;
  // Covers states such as kError or kDisconnecting with protection still on. The three excluded
  // states keep their own meaning although the flag may be set.
  return protectionActive && status != Status::kConnected && status != Status::kReconnecting &&
         status != Status::kDegraded;
}

bool VuruVpnStatus::isConnectedAndHealthy(const QDateTime& now) const {
  // secsTo() drops fractions, so a check 14.9 s ago counts as 14 and is fresh, while one 15 s ago
  // is stale. A check time ahead of now gives a negative number and passes; a missing one fails.
  return status == Status::kConnected && healthy && checkedAt &&
         checkedAt->toUTC().secsTo(now.toUTC()) < kHealthFreshSeconds;
}

bool VuruVpnStatus::isClockSkew() const {
  if (!errorMessage) return false;
  // The problem is recognised by the wording of the message, so these fragments must follow any
  // change to that text. They have to be in lower case, because the message is lowered first.
  const QString lower = errorMessage->toLower();
  return lower.contains(QStringLiteral("параметры → время и язык → синхронизировать")) ||
         lower.contains(QStringLiteral("отличается от точного")) ||
         lower.contains(QStringLiteral("clock_skew"));
}

QString VuruVpnStatus::ToString() const {
  auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
  // The values go in through one arg() call, which replaces the markers in a single pass. With
  // chained calls, a "%1" inside an inserted text could be taken for a marker.
  return QStringLiteral(
             "VuruVpnStatus(status: %1, healthy: %2, checkedAt: %3, protectionActive: %4, "
             "cleanupVerified: %5, reconnectAttempt: %6, strictMode: %7, fallbackDirect: %8, "
             "error: %9)")
      .arg(ConnectionStatusName(status), flag(healthy),
           checkedAt ? checkedAt->toUTC().toString(Qt::ISODateWithMs) : QStringLiteral("null"),
           flag(protectionActive), flag(cleanupVerified), QString::number(reconnectAttempt),
           flag(strictMode), flag(fallbackDirect), errorMessage.value_or(QStringLiteral("null")));
}

std::expected<StatusFold, QString> FoldStatusReply(const VuruVpnStatus& current,
                                                   const QJsonObject& reply,
                                                   const std::optional<QString>& client_session,
                                                   const QDateTime& now,
                                                   const StatusMessages& messages) {
  // Gives Fold's empty result its error text. A malformed reply yields no partial status, so the
  // caller has nothing half-read to apply.
  std::optional<StatusFold> fold = Fold(current, reply, client_session, now, messages);
  if (!fold) return std::unexpected(QString::fromUtf8(kStatusReplyMalformed));
  return std::move(*fold);
}

std::optional<QString> CrashReportCode(const VuruVpnStatus& current, const VuruVpnStatus& next) {
  const bool reportable = next.status == Status::kError || (next.status == Status::kProtected &&
                                                            next.errorCode && next.errorMessage);
  if (!reportable) return std::nullopt;
  // Conflicts are compared by their report text: two objects that would file the same details
  // count as the same conflict.
  auto conflict_json = [](const std::optional<VuruWfpConflict>& conflict) {
    return conflict ? std::optional<QString>(conflict->reportDetails()) : std::nullopt;
  };
  // Polls repeat the same failure every few seconds, and this keeps it from being filed each time.
  // A conflict found after the first report differs from none, so that status is reported again.
  if (current.status == next.status && current.errorCode == next.errorCode &&
      conflict_json(current.wfpConflict) == conflict_json(next.wfpConflict)) {
    return std::nullopt;
  }
  const QString retry = QStringLiteral("vuru_health_retry");
  // The retry marker is looked for in the message too, as part of the text and not as an exact
  // match.
  if (next.errorCode.value_or(QString()).contains(retry) ||
      next.errorMessage.value_or(QString()).contains(retry)) {
    return std::nullopt;
  }
  return QString::fromUtf8(next.wfpConflict ? kReportWfpConflict : kReportConnectionError);
}

std::chrono::milliseconds PollInterval(VuruConnectionStatus status) {
  switch (status) {
    case Status::kConnecting:
    case Status::kConnected:
    case Status::kProtected:
    case Status::kReconnecting:
    case Status::kDegraded:
      return std::chrono::seconds(1);
    // Disconnected, disconnecting and error. The interval only says how long to wait; whether a
    // poll is armed at all is decided elsewhere, for instance by stopPolling after an idle reply.
    default:
      return std::chrono::seconds(3);
  }
}

}  // namespace vantora::ui::vuru
