#include "ui/diagnostics/windows_connection_diagnostics.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "ui/support/iso_time.h"

namespace vantora::ui::diagnostics {
namespace {

using List = std::initializer_list<const char*>;

constexpr List kCheckStages = {"admission", "profile", "factory", "guard_arm", "guard_verify",
                               "engine_start", "health", "tun", "dns", "tcp", "tls", "https",
                               "cleanup", "total", "unknown"};
constexpr List kCheckResults = {"passed", "failed", "cancelled"};
constexpr List kCheckEndpoints = {"primary", "secondary"};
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
constexpr List kProbeStages = {"tun", "dns", "tcp", "tls", "https"};
constexpr List kBooleanFacts = {"healthy", "protectionActive", "cleanupVerified", "strictMode",
                                "fallbackDirect"};

constexpr int kMaxChecks = 32;
constexpr qsizetype kMaxTimeText = 40;
constexpr qint64 kMaxElapsedMs = 3600000;
// The largest whole number a JSON number holds exactly.
constexpr qint64 kMaxExactInteger = 9007199254740991;

bool In(const QJsonValue& value, List list) {
  if (!value.isString()) return false;
  const QString text = value.toString();
  return std::any_of(list.begin(), list.end(),
                     [&](const char* member) { return text == QLatin1String(member); });
}

QString Listed(const QJsonValue& value, List list) {
  return In(value, list) ? value.toString() : QStringLiteral("unknown");
}

// A whole number within [low, high], or none.
std::optional<qint64> IntegerIn(const QJsonValue& value, qint64 low, qint64 high) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (number != std::floor(number) || number < static_cast<double>(low) ||
      number > static_cast<double>(high)) {
    return std::nullopt;
  }
  return static_cast<qint64>(number);
}

std::optional<QString> TimeStamp(const QJsonValue& value) {
  if (!value.isString() || value.toString().size() > kMaxTimeText) return std::nullopt;
  std::optional<QDateTime> time = support::ParseIsoDateTime(value.toString());
  if (!time) return std::nullopt;
  return support::FormatUtcMillis(*time);
}

QJsonObject ReduceCheck(const QJsonObject& check) {
  QJsonObject out;
  out.insert("stage", Listed(check.value("stage"), kCheckStages));
  out.insert("result", Listed(check.value("result"), kCheckResults));
  if (In(check.value("code"), kProbeCodes)) out.insert("code", check.value("code"));
  if (In(check.value("endpoint"), kCheckEndpoints)) out.insert("endpoint", check.value("endpoint"));
  for (const auto& [key, high] : {std::pair{"elapsedMs", kMaxElapsedMs},
                                  std::pair{"httpStatus", qint64{599}},
                                  std::pair{"answerCount", qint64{64}}}) {
    if (auto n = IntegerIn(check.value(QLatin1String(key)), 0, high)) {
      out.insert(QLatin1String(key), *n);
    }
  }
  if (auto at = TimeStamp(check.value("at"))) out.insert("at", *at);
  return out;
}

QJsonArray ReduceChecks(const QJsonArray& checks) {
  QJsonArray out;
  for (qsizetype i = 0; i < checks.size() && i < kMaxChecks; ++i) {
    if (checks[i].isObject()) out.append(ReduceCheck(checks[i].toObject()));
  }
  return out;
}

}  // namespace

WindowsConnectionDiagnostics::WindowsConnectionDiagnostics(Clock* clock)
    : clock_(clock != nullptr ? clock : &Clock::System()) {}

QString WindowsConnectionDiagnostics::Now() const { return support::FormatUtcMillis(clock_->Now()); }

void WindowsConnectionDiagnostics::beginAttempt() {
  runtime_.reset();
  last_host_status_.reset();
}

void WindowsConnectionDiagnostics::observe(const QJsonValue& report) {
  if (!report.isObject()) return;
  const QJsonObject source = report.toObject();
  const QJsonValue schema = source.value("schema");
  if (!schema.isDouble() || schema.toDouble() != 1) return;
  QJsonObject out;
  out.insert("schema", 1);
  if (auto attempt = IntegerIn(source.value("attempt"), 0, kMaxExactInteger)) {
    out.insert("attempt", *attempt);
  }
  if (source.value("engineRunning").isBool()) out.insert("engineRunning", source.value("engineRunning"));
  if (auto observed = TimeStamp(source.value("observedAt"))) out.insert("observedAt", *observed);
  for (const char* key : {"checks", "probeChecks"}) {
    const QJsonValue list = source.value(QLatin1String(key));
    if (list.isArray()) out.insert(QLatin1String(key), ReduceChecks(list.toArray()));
  }
  runtime_ = out;
}

void WindowsConnectionDiagnostics::observeStatus(const QJsonObject& status,
                                                 const std::optional<QString>& expected_session) {
  const QJsonValue state = status.value("state");
  if (!In(state, kHostStates)) return;
  QJsonObject out;
  out.insert("state", state);
  out.insert("receivedAt", Now());
  const QJsonValue session = status.value("sessionId");
  out.insert("sessionPresent", session.isString() && !session.toString().isEmpty());
  if (expected_session && !expected_session->isEmpty()) {
    out.insert("sessionMatchesExpected", session.isString() && session.toString() == *expected_session);
  } else {
    out.insert("sessionMatchesExpected", QJsonValue::Null);
  }
  for (const char* key : kBooleanFacts) {
    const QJsonValue fact = status.value(QLatin1String(key));
    if (fact.isBool()) out.insert(QLatin1String(key), fact);
  }
  QJsonValue code = status.value("errorCode");
  if (code.isUndefined() || code.isNull()) code = status.value("error");
  if (In(code, kProbeCodes) || In(code, kHostErrorCodes)) out.insert("errorCode", code);
  last_host_status_ = out;
}

void WindowsConnectionDiagnostics::recordIpc(const QString& method,
                                             std::chrono::milliseconds elapsed,
                                             const QString& result,
                                             const std::optional<QString>& code,
                                             std::optional<qint64> exit_code,
                                             std::optional<qint64> stdout_bytes) {
  QJsonObject record;
  record.insert("method", Listed(method, kIpcMethods));
  record.insert("result", Listed(result, kIpcResults));
  record.insert("elapsedMs", std::clamp<qint64>(elapsed.count(), 0, kMaxElapsedMs));
  record.insert("at", Now());
  if (code && In(*code, kIpcCodes)) record.insert("code", *code);
  if (exit_code) {
    record.insert("exitCode", std::clamp<qint64>(*exit_code, -2147483648LL, 4294967295LL));
  }
  if (stdout_bytes) record.insert("stdoutBytes", std::clamp<qint64>(*stdout_bytes, 0, 2097152));
  ipc_.append(record);
  while (ipc_.size() > kMaxIpcRecords) ipc_.removeFirst();
}

void WindowsConnectionDiagnostics::RecordExchange(const Exchange& exchange) {
  recordIpc(exchange.method, exchange.elapsed, exchange.result, exchange.code,
            exchange.exit_code ? std::optional<qint64>(*exchange.exit_code) : std::nullopt,
            exchange.stdout_bytes);
}

void WindowsConnectionDiagnostics::ObserveHostStatus(const QJsonObject& status,
                                                     const QString& session_id) {
  observeStatus(status, session_id.isEmpty() ? std::nullopt : std::optional<QString>(session_id));
}

QJsonObject WindowsConnectionDiagnostics::snapshot(const QJsonObject& state) const {
  QJsonObject out;
  out.insert("schema", 1);
  out.insert("capturedAt", Now());
  out.insert("runtimeAvailability",
             runtime_ ? QStringLiteral("available") : QStringLiteral("unavailable_or_older_host"));
  if (runtime_) out.insert("runtime", *runtime_);
  if (last_host_status_) out.insert("lastHostStatus", *last_host_status_);
  const QJsonArray probes = runtime_ ? runtime_->value("probeChecks").toArray() : QJsonArray();
  QJsonArray unobserved;
  for (const char* stage : kProbeStages) {
    const bool seen = std::any_of(probes.begin(), probes.end(), [&](const QJsonValue& check) {
      return check.toObject().value("stage").toString() == QLatin1String(stage);
    });
    if (!seen) unobserved.append(QLatin1String(stage));
  }
  out.insert("unobservedProbeStages", unobserved);
  out.insert("ipc", ipc_);
  out.insert("state", state);
  QJsonArray limits = {
      QStringLiteral("Проверки относятся к контрольным адресам через защищённое соединение, а не "
                     "ко всем приложениям."),
      QStringLiteral("Ошибка или таймаут не доказывают блокировку провайдером."),
      QStringLiteral("Отсутствующая проверка не считается успешной; отменённый параллельный "
                     "запрос не считается отказом."),
  };
  if (!runtime_) {
    limits.append(QStringLiteral(
        "Подробности ядра недоступны: служба не ответила или имеет старую версию."));
  }
  out.insert("limits", limits);
  return out;
}

std::optional<QString> WindowsConnectionDiagnostics::explanation(const QString& code) const {
  QString explained = code;
  if ((code == QLatin1String("connect_timeout") || code == QLatin1String("vuru_connect_failed") ||
       code == QLatin1String("vuru_https_failed")) &&
      runtime_ && runtime_->value("probeChecks").isArray()) {
    for (const QJsonValue& check : runtime_->value("probeChecks").toArray()) {
      const QJsonObject object = check.toObject();
      if (object.value("result").toString() == QLatin1String("failed") &&
          In(object.value("code"), kProbeCodes)) {
        explained = object.value("code").toString();
      }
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
  return std::nullopt;
}

}  // namespace vantora::ui::diagnostics
