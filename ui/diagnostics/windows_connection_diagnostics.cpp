/*
 * Reduces reports from the host and records of IPC calls to a fixed vocabulary, holds them, and
 * builds a JSON snapshot or a user-facing explanation from them. observe() and observeStatus()
 * each replace one held record, while recordIpc() appends to a bounded list. Words outside the
 * lists below become "unknown" or are left out, so free text from a report does not reach these
 * records. beginAttempt() drops the two held records but keeps the IPC list, and belongs before
 * the reports of a new attempt.
 */
#include "ui/diagnostics/windows_connection_diagnostics.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <QJsonArray>
#include <QJsonDocument>

#include "ui/support/iso_time.h"

namespace vantora::ui::diagnostics {
namespace {

using List = std::initializer_list<const char*>;
using nlohmann::ordered_json;

// These lists decide which words may be kept. A new stage or code has to be added here, or it
// shows up as "unknown" or not at all.
constexpr List kCheckStages = {"admission", "profile", "factory", "guard_arm", "guard_verify",
                               "engine_start", "health", "tun", "dns", "tcp", "tls", "https",
                               "cleanup", "total", "unknown"};
constexpr List kCheckResults = {"passed", "failed", "cancelled"};
constexpr List kCheckEndpoints = {"primary", "secondary"};
// Used for the codes of checks, for a status's error code and for choosing an explanation, so a
// change here affects all three.
constexpr List kProbeCodes = {
    "connect_cancelled", "connect_engine_start_failed", "vuru_dns_timeout", "vuru_dns_failed",
    "vuru_tcp_timeout", "vuru_tcp_refused", "vuru_tcp_failed", "vuru_tls_timeout",
    "vuru_tls_failed", "vuru_tls_certificate_invalid", "vuru_https_timeout", "vuru_https_failed",
    "vuru_http_status_failed", "vuru_tun_missing", "vuru_subscription_or_config_rejected",
    "vuru_protection_unconfirmed", "vuru_cleanup_unconfirmed", "vuru_admission_blocked",
    "vuru_config_rejected"};
constexpr List kHostStates = {"idle", "failed", "unhealthy", "connected", "connecting",
                              "preparing", "stopping", "protected", "reconnecting", "degraded",
                              "recovery_required"};
constexpr List kHostErrorCodes = {
    "connect_timeout", "connect_cancelled", "vuru_health_retry", "vuru_health_failed",
    "vuru_connect_failed", "vuru_reconnect_exhausted", "vuru_health_stale_or_engine_exited",
    "vuru_engine_exited", "vuru_tun_identity_changed", "vuru_admission_blocked",
    "vuru_subscription_expired", "vuru_config_rejected", "vuru_not_idle", "vuru_session_mismatch",
    "host_epoch_mismatch", "connect_binary_hash_mismatch", "connect_network_host_unavailable",
    "vuru_protection_release_unconfirmed"};
constexpr List kIpcMethods = {"host_identity", "connect_vuru_vpn", "vuru_vpn_status",
                              "stop_vuru_vpn", "release_vuru_protection", "set_vuru_strict_mode",
                              "retry_vuru_vpn", "save_vuru_report", "collect_vuru_report"};
constexpr List kIpcResults = {"passed", "rejected", "unavailable"};
constexpr List kIpcCodes = {"ipc_empty_response", "invalid_report", "process_exit_failed",
                            "timeout", "service_unavailable", "ipc_failure",
                            "ipc_transport_failed", "ipc_timeout", "ipc_not_authorized"};
// Their order is also the order in which snapshot() lists the stages not observed.
constexpr List kProbeStages = {"tun", "dns", "tcp", "tls", "https"};
constexpr List kBooleanFacts = {"healthy", "protectionActive", "cleanupVerified", "strictMode",
                                "fallbackDirect"};

constexpr int kMaxChecks = 32;
constexpr qsizetype kMaxTimeText = 40;
constexpr qint64 kMaxElapsedMs = 3600000;
// The largest whole number a JSON number holds exactly.
constexpr qint64 kMaxExactInteger = 9007199254740991;

// A missing member reads as an undefined value, which is not a string, so it is simply not in the
// list.
bool In(const QJsonValue& value, List list) {
  if (!value.isString()) return false;
  const QString text = value.toString();
  return std::any_of(list.begin(), list.end(),
                     [&](const char* member) { return text == QLatin1String(member); });
}

// For members that must be present in a record: a value outside the list is replaced, not dropped.
QString Listed(const QJsonValue& value, List list) {
  return In(value, list) ? value.toString() : QStringLiteral("unknown");
}

// A whole number within [low, high], or none.
std::optional<qint64> IntegerIn(const QJsonValue& value, qint64 low, qint64 high) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  // The range is tested before the cast, because casting a double that does not fit is undefined.
  // Values are refused, not clamped: 12.5 differs from its floor of 12, and an HTTP status of 700
  // is above 599, so both give none.
  if (number != std::floor(number) || number < static_cast<double>(low) ||
      number > static_cast<double>(high)) {
    return std::nullopt;
  }
  return static_cast<qint64>(number);
}

// The text is parsed and then written anew, so the record has the same form as Now() and not the
// sender's spelling. The length is checked first, so overlong text is never parsed.
std::optional<QString> TimeStamp(const QJsonValue& value) {
  if (!value.isString() || value.toString().size() > kMaxTimeText) return std::nullopt;
  std::optional<QDateTime> time = support::ParseIsoDateTime(value.toString());
  if (!time) return std::nullopt;
  return support::FormatUtcMillis(*time);
}

std::string S(const QString& text) { return text.toStdString(); }

// A member of a record: written in the order its record lists them.
ordered_json ReduceCheck(const QJsonObject& check) {
  ordered_json out = ordered_json::object();
  out["stage"] = S(Listed(check.value("stage"), kCheckStages));
  out["result"] = S(Listed(check.value("result"), kCheckResults));
  if (In(check.value("code"), kProbeCodes)) out["code"] = S(check.value("code").toString());
  if (In(check.value("endpoint"), kCheckEndpoints)) {
    out["endpoint"] = S(check.value("endpoint").toString());
  }
  // A number that is missing, fractional or out of range leaves its key out, so a reader can tell
  // "not reported" from 0.
  for (const auto& [key, high] : {std::pair{"elapsedMs", kMaxElapsedMs},
                                  std::pair{"httpStatus", qint64{599}},
                                  std::pair{"answerCount", qint64{64}}}) {
    if (auto n = IntegerIn(check.value(QLatin1String(key)), 0, high)) out[key] = *n;
  }
  if (auto at = TimeStamp(check.value("at"))) out["at"] = S(*at);
  return out;
}

ordered_json ReduceChecks(const QJsonArray& checks) {
  ordered_json out = ordered_json::array();
  // The limit counts positions in the source, not kept records: with two non-objects among the
  // first 32 entries, 30 records result, even if more follow.
  for (qsizetype i = 0; i < checks.size() && i < kMaxChecks; ++i) {
    if (checks[i].isObject()) out.push_back(ReduceCheck(checks[i].toObject()));
  }
  return out;
}

// The probe checks of a held runtime report; an empty list without them.
const ordered_json& ProbeChecks(const std::optional<ordered_json>& runtime) {
  // Static because a reference is returned. Otherwise the reference points into the held report,
  // so it must not be kept across observe() or beginAttempt().
  static const ordered_json kNone = ordered_json::array();
  if (!runtime) return kNone;
  const auto it = runtime->find("probeChecks");
  return it != runtime->end() ? *it : kNone;
}

// A missing key and a value that is not a string both give the empty text, which equals no stage,
// result or code.
std::string TextAt(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The clock is not owned and must outlive this object; null selects the system clock.
WindowsConnectionDiagnostics::WindowsConnectionDiagnostics(Clock* clock)
    : clock_(clock != nullptr ? clock : &Clock::System()) {}

QString WindowsConnectionDiagnostics::Now() const { return support::FormatUtcMillis(clock_->Now()); }

void WindowsConnectionDiagnostics::beginAttempt() {
  runtime_.reset();
  last_host_status_.reset();
}

void WindowsConnectionDiagnostics::observe(const QJsonValue& report) {
  // A report that is not an object, or has another schema, leaves the earlier one in place.
  if (!report.isObject()) return;
  const QJsonObject source = report.toObject();
  const QJsonValue schema = source.value("schema");
  if (!schema.isDouble() || schema.toDouble() != 1) return;
  ordered_json out = ordered_json::object();
  out["schema"] = 1;
  if (auto attempt = IntegerIn(source.value("attempt"), 0, kMaxExactInteger)) {
    out["attempt"] = *attempt;
  }
  if (source.value("engineRunning").isBool()) {
    out["engineRunning"] = source.value("engineRunning").toBool();
  }
  if (auto observed = TimeStamp(source.value("observedAt"))) out["observedAt"] = S(*observed);
  // A list missing from the report stays missing, while an empty one is kept as empty.
  for (const char* key : {"checks", "probeChecks"}) {
    const QJsonValue list = source.value(QLatin1String(key));
    if (list.isArray()) out[key] = ReduceChecks(list.toArray());
  }
  // Replaced as a whole and never merged, so nothing of an earlier report survives in the new one.
  runtime_ = std::move(out);
}

void WindowsConnectionDiagnostics::observeStatus(const QJsonObject& status,
                                                 const std::optional<QString>& expected_session) {
  const QJsonValue state = status.value("state");
  // A status without a known state is ignored altogether, and the last one stays held.
  if (!In(state, kHostStates)) return;
  ordered_json out = ordered_json::object();
  out["state"] = S(state.toString());
  out["receivedAt"] = S(Now());
  const QJsonValue session = status.value("sessionId");
  // The session id itself is not stored, only whether there is one and whether it matches.
  out["sessionPresent"] = session.isString() && !session.toString().isEmpty();
  // Three answers are possible: true, false, or null when there was nothing to compare with. A
  // status without an id gives false when one was expected.
  if (expected_session && !expected_session->isEmpty()) {
    out["sessionMatchesExpected"] = session.isString() && session.toString() == *expected_session;
  } else {
    out["sessionMatchesExpected"] = nullptr;
  }
  for (const char* key : kBooleanFacts) {
    const QJsonValue fact = status.value(QLatin1String(key));
    // Facts that are absent or not boolean are left out, since writing false would claim something
    // the host never said.
    if (fact.isBool()) out[key] = fact.toBool();
  }
  QJsonValue code = status.value("errorCode");
  // "error" is read only when "errorCode" is missing or null. An errorCode that is present but
  // unlisted does not fall back; it is dropped.
  if (code.isUndefined() || code.isNull()) code = status.value("error");
  if (In(code, kProbeCodes) || In(code, kHostErrorCodes)) out["errorCode"] = S(code.toString());
  last_host_status_ = std::move(out);
}

void WindowsConnectionDiagnostics::recordIpc(const QString& method,
                                             std::chrono::milliseconds elapsed,
                                             const QString& result,
                                             const std::optional<QString>& code,
                                             std::optional<qint64> exit_code,
                                             std::optional<qint64> stdout_bytes) {
  ordered_json record = ordered_json::object();
  record["method"] = S(Listed(method, kIpcMethods));
  record["result"] = S(Listed(result, kIpcResults));
  // Unlike the numbers of a report, these are clamped and kept: -5 becomes 0, and two hours,
  // 7200000, becomes 3600000.
  record["elapsedMs"] = std::clamp<qint64>(elapsed.count(), 0, kMaxElapsedMs);
  record["at"] = S(Now());
  if (code && In(*code, kIpcCodes)) record["code"] = S(*code);
  // The range joins signed and unsigned 32-bit values, so an exit code read either way, -1 or
  // 4294967295, is kept unchanged.
  if (exit_code) record["exitCode"] = std::clamp<qint64>(*exit_code, -2147483648LL, 4294967295LL);
  if (stdout_bytes) record["stdoutBytes"] = std::clamp<qint64>(*stdout_bytes, 0, 2097152);
  // The newest record goes last and the loop below removes from the front, so the oldest records
  // are lost first.
  ipc_.push_back(std::move(record));
  while (ipc_.size() > static_cast<size_t>(kMaxIpcRecords)) ipc_.erase(ipc_.begin());
}

// Leaves the reducing to recordIpc() and only widens the exit code, keeping an absent one absent.
void WindowsConnectionDiagnostics::RecordExchange(const Exchange& exchange) {
  recordIpc(exchange.method, exchange.elapsed, exchange.result, exchange.code,
            exchange.exit_code ? std::optional<qint64>(*exchange.exit_code) : std::nullopt,
            exchange.stdout_bytes);
}

void WindowsConnectionDiagnostics::ObserveHostStatus(const QJsonObject& status,
                                                     const QString& session_id) {
  observeStatus(status, session_id.isEmpty() ? std::nullopt : std::optional<QString>(session_id));
}

// Changes nothing held, so it can be taken repeatedly, before or after any report.
ordered_json WindowsConnectionDiagnostics::snapshot(const QJsonObject& state) const {
  ordered_json out = ordered_json::object();
  out["schema"] = 1;
  out["capturedAt"] = S(Now());
  out["runtimeAvailability"] = runtime_ ? "available" : "unavailable_or_older_host";
  if (runtime_) out["runtime"] = *runtime_;
  if (last_host_status_) out["lastHostStatus"] = *last_host_status_;
  const ordered_json& probes = ProbeChecks(runtime_);
  // A stage counts as observed whatever its result, failed and cancelled included. With checks for
  // "tun" and "dns" the list is tcp, tls, https; without a runtime report it holds all five.
  ordered_json unobserved = ordered_json::array();
  for (const char* stage : kProbeStages) {
    const bool seen = std::any_of(probes.begin(), probes.end(), [&](const ordered_json& check) {
      return check.is_object() && TextAt(check, "stage") == stage;
    });
    if (!seen) unobserved.push_back(stage);
  }
  out["unobservedProbeStages"] = std::move(unobserved);
  out["ipc"] = ipc_;
  // The caller's state goes in as given, without the reduction above; the trip through text
  // converts it from Qt's JSON type to the ordered one.
  out["state"] = ordered_json::parse(QJsonDocument(state).toJson(QJsonDocument::Compact).toStdString());
  ordered_json limits = {
      "Проверки относятся к контрольным адресам через защищённое соединение, а не ко всем "
      "приложениям.",
      "Ошибка или таймаут не доказывают блокировку провайдером.",
      "Отсутствующая проверка не считается успешной; отменённый параллельный запрос не "
      "считается отказом.",
  };
  // Added only without a runtime report, to tell the reader why the details are missing.
  if (!runtime_) {
    limits.push_back("Подробности ядра недоступны: служба не ответила или имеет старую версию.");
  }
  out["limits"] = std::move(limits);
  return out;
}

std::optional<QString> WindowsConnectionDiagnostics::explanation(const QString& code) const {
  QString explained = code;
  // These three codes say little about the cause, so a failed probe may replace them. Other codes
  // are explained as they are.
  if (code == QLatin1String("connect_timeout") || code == QLatin1String("vuru_connect_failed") ||
      code == QLatin1String("vuru_https_failed")) {
    for (const ordered_json& check : ProbeChecks(runtime_)) {
      if (!check.is_object() || TextAt(check, "result") != "failed") continue;
      const QString probe = QString::fromStdString(TextAt(check, "code"));
      // The loop goes on after a match, so the last failed check with a listed code decides. For
      // "connect_timeout" with a failed "vuru_dns_timeout" followed by a failed
      // "vuru_tcp_refused", the TCP text is given.
      if (In(probe, kProbeCodes)) explained = probe;
    }
  }
  if (explained.startsWith(QLatin1String("vuru_dns_"))) {
    return QStringLiteral("Проверка соединения не получила адрес контрольного сайта (DNS). Причина "
                          "отказа пока не установлена. Подробности сохранены в диагностике.");
  }
  if (explained.startsWith(QLatin1String("vuru_tcp_"))) {
    return QStringLiteral("Не удалось установить TCP-соединение с контрольным сайтом. Это ещё не "
                          "доказывает блокировку провайдером. Подробности сохранены в "
                          "диагностике.");
  }
  // Must come before the "vuru_tls_" prefix test, which this code would match as well and so lose
  // its advice about the clock.
  if (explained == QLatin1String("vuru_tls_certificate_invalid")) {
    return QStringLiteral("Контрольный сайт ответил, но проверка сертификата TLS не пройдена. "
                          "Проверьте дату и время устройства; причина сохранена в диагностике.");
  }
  if (explained.startsWith(QLatin1String("vuru_tls_"))) {
    return QStringLiteral("Защищённое соединение TLS с контрольным сайтом не установлено. "
                          "Подробности сохранены в диагностике.");
  }
  if (explained == QLatin1String("vuru_http_status_failed")) {
    return QStringLiteral("Контрольный сайт ответил неожиданным HTTP-кодом. Это не подтверждает "
                          "исправность соединения; код ответа сохранён в диагностике.");
  }
  // Codes without a text of their own, such as "vuru_tun_missing" or an unreplaced
  // "connect_timeout", give none, and the caller has to choose the wording.
  return std::nullopt;
}

}  // namespace vantora::ui::diagnostics
