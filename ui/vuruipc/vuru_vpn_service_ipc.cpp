/*
 * Sends requests to the VPN host and reads its answers through callbacks. A request enters at
 * RequestWithEpochRetry, takes the cached host_epoch_ or gets one through EnsureHostEpoch, and
 * goes out by RequestWithDiagnostics, the one place that calls the transport. The answer is first
 * recorded in the diagnostics sink, then checked for an epoch mismatch, then handed to the caller.
 * Two fields are shared between these steps: host_epoch_ is cleared before a retry, and
 * connect_attempts_ tells late replies from current ones. The remaining functions turn host codes
 * and free text into Russian messages by ordered substring tests, so the order of those tests is
 * part of the behaviour.
 */
#include "ui/vuruipc/vuru_vpn_service_ipc.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <initializer_list>
#include <nlohmann/json.hpp>

namespace vantora::ui::vuru {
namespace {

// Decodes UTF-8, which the Russian literals below need: QLatin1String would turn each byte of a
// Cyrillic letter into a character of its own.
QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

// Case-sensitive substring search. Callers lower-case the text first, so needles must be written
// in lower case and in Latin-1, or they will not match.
bool ContainsAny(const QString& text, std::initializer_list<const char*> needles) {
  for (const char* needle : needles) {
    if (text.contains(QLatin1String(needle))) return true;
  }
  return false;
}

// A member that is absent, null or not a string gives nullopt, so a numeric code such as 5 is
// treated as no code at all.
std::optional<QString> TextMember(const QJsonObject& object, const char* key) {
  QJsonValue value = object.value(QLatin1String(key));
  if (value.isString()) return value.toString();
  return std::nullopt;
}

// `errorCode`, or `error` when it is absent, as lower-case text.
bool CarriesEpochMismatch(const QJsonObject& object) {
  QJsonValue code = object.value("errorCode");
  // JSON null counts as absent here, but an empty string does not: with `errorCode` set to "" the
  // `error` member is not looked at.
  if (code.isUndefined() || code.isNull()) code = object.value("error");
  QString text = code.isString() ? code.toString() : code.toVariant().toString();
  return text.toLower() == "host_epoch_mismatch";
}

}  // namespace

VuruVpnServiceIpc::VuruVpnServiceIpc(VuruVpnTransport* transport,
                                     ConnectionDiagnosticsSink* diagnostics, QObject* parent)
    : QObject(parent), transport_(transport), diagnostics_(diagnostics) {}

void VuruVpnServiceIpc::EnsureHostEpoch(bool force_refresh, std::function<void(EpochResult)> done) {
  // An empty cached epoch is treated like a missing one. Using `this` as the context of the queued
  // call drops the answer if the client is destroyed before the event loop runs it.
  if (!force_refresh && host_epoch_ && !host_epoch_->isEmpty()) {
    // Same shape as the asynchronous path: the answer comes from the event loop.
    QMetaObject::invokeMethod(
        this, [done = std::move(done), epoch = *host_epoch_] { done(epoch); },
        Qt::QueuedConnection);
    return;
  }
  // Cleared before asking, so a failed identity request leaves no old epoch behind and the next
  // caller asks again.
  host_epoch_.reset();
  RequestWithDiagnostics(
      "host_identity", std::nullopt, std::nullopt, std::nullopt,
      [this, done = std::move(done)](VuruReplyResult result) {
        // The lambda holds a plain `this`; it relies on RequestWithDiagnostics not delivering
        // replies once the client is destroyed.
        if (!result) return done(std::unexpected(result.error()));
        const QJsonObject& reply = *result;
        std::optional<QString> epoch = TextMember(reply, "hostEpoch");
        if (reply.value("ok").toBool(false) && epoch && !epoch->isEmpty()) {
          // Only an explicit false refuses the host. A reply without `vuruVPNAvailable`, or with a
          // value that is not a boolean, is accepted.
          QJsonValue available = ExtractDiagnostic(reply).value("vuruVPNAvailable");
          if (available.isBool() && !available.toBool()) {
            return done(std::unexpected(VuruVpnException{
                "vuru_vpn_unavailable",
                Text("Установленная служба не поддерживает бета-режим подключения (Q-031)"),
                std::nullopt}));
          }
          // Stored after both checks have passed, so hostEpoch() stays empty for a host that
          // identified itself but does not offer this mode.
          host_epoch_ = epoch;
          return done(*epoch);
        }
        std::optional<QString> code = TextMember(reply, "errorCode");
        // These three codes keep their identity so the caller can tell a channel problem from a
        // host that is not ready. Any other code, for example host_stopping, is folded into
        // host_identity_unavailable below.
        if (code && (*code == "ipc_transport_failed" || *code == "ipc_timeout" ||
                     *code == "ipc_not_authorized")) {
          return done(std::unexpected(VuruVpnException{
              *code, ConnectErrorMessage(*code, TextMember(reply, "errorMessage")), std::nullopt}));
        }
        done(std::unexpected(VuruVpnException{
            "host_identity_unavailable",
            Text("Служба Vantora не готова к работе (ошибка идентификации)"), std::nullopt}));
      });
}

void VuruVpnServiceIpc::RequestWithEpochRetry(const QString& method,
                                              std::optional<std::chrono::milliseconds> budget,
                                              std::optional<QString> params,
                                              std::function<void()> on_epoch_mismatch,
                                              VuruReplyCallback done) {
  // Everything is captured by copy because the lambda runs when the first answer arrives, long
  // after this method has returned.
  auto retry = [this, method, budget, params, on_epoch_mismatch, done]() {
    // Reset before the callback runs, so a caller that reads hostEpoch() inside on_epoch_mismatch
    // no longer sees the rejected epoch.
    host_epoch_.reset();
    if (on_epoch_mismatch) on_epoch_mismatch();
    EnsureHostEpoch(true, [this, method, budget, params, done](EpochResult epoch) {
      if (!epoch) return done(std::unexpected(epoch.error()));
      // The repeat goes straight to RequestWithDiagnostics, not back through `first`. That limits
      // it to one: a second mismatch is passed to `done` like any other answer.
      RequestWithDiagnostics(method, *epoch, params, budget, done);
    });
  };
  auto first = [this, method, budget, params, done, retry](const QString& epoch) {
    QPointer<VuruVpnServiceIpc> self(this);
    RequestWithDiagnostics(
        method, epoch, params, budget, [self, done, retry](VuruReplyResult result) {
          // Both shapes of failure are examined: a reply that names the mismatch, and a transport
          // error that suggests the host went away. This must happen before `result` is moved into
          // `done`.
          bool mismatch = result ? IsEpochMismatchResponse(*result)
                                 : IsEpochMismatchOrRestartException(result.error());
          if (!mismatch || self == nullptr) return done(std::move(result));
          retry();
        });
  };
  // With a known epoch the request is handed to the transport within this call; without one it
  // waits for the host_identity answer.
  if (host_epoch_ && !host_epoch_->isEmpty()) return first(*host_epoch_);
  EnsureHostEpoch(false, [first, done](EpochResult epoch) {
    if (!epoch) return done(std::unexpected(epoch.error()));
    first(*epoch);
  });
}

void VuruVpnServiceIpc::RequestWithDiagnostics(const QString& method, std::optional<QString> epoch,
                                               std::optional<QString> params,
                                               std::optional<std::chrono::milliseconds> budget,
                                               VuruReplyCallback done) {
  // Counted for each connect sent, so a connect repeated after an epoch mismatch makes two
  // attempts and resets the sink's observations twice.
  if (method == "connect_vuru_vpn") {
    diagnostics_->BeginConnectAttempt();
    ++connect_attempts_;
  }
  // Taken after the increment, so a connect's own reply matches the counter. A status request sent
  // at count 1 whose reply arrives after the next connect carries 1 against 2 and is recognised as
  // late.
  int attempt = connect_attempts_;
  QElapsedTimer stopwatch;
  stopwatch.start();
  QPointer<VuruVpnServiceIpc> self(this);
  transport_->Request(
      method,
      RequestOptions{.budget = budget, .epoch = std::move(epoch), .params = std::move(params)},
      [self, method, attempt, stopwatch, done = std::move(done)](VuruReplyResult result) {
        // The client is gone, and with it everyone waiting for this answer.
        if (self == nullptr) return;
        auto elapsed = std::chrono::milliseconds(stopwatch.elapsed());
        ConnectionDiagnosticsSink& diagnostics = *self->diagnostics_;
        // A transport failure is recorded whatever attempt it belongs to, but there is no reply to
        // observe, so the last host status stays as it was.
        if (!result) {
          const VuruVpnException& error = result.error();
          ConnectionDiagnosticsSink::Exchange record{
              .method = method, .elapsed = elapsed, .result = "unavailable", .code = error.error};
          if (error.details) {
            record.exit_code = error.details->exit_code;
            record.stdout_bytes = error.details->stdout_bytes;
          }
          diagnostics.RecordExchange(record);
          return done(std::move(result));
        }
        const QJsonObject& reply = *result;
        bool ok = reply.value("ok").toBool(false);
        diagnostics.RecordExchange({.method = method,
                                    .elapsed = elapsed,
                                    .result = ok ? "passed" : "rejected",
                                    .code = TextMember(reply, "errorCode")});
        // Late replies are still recorded as exchanges above, but must not overwrite the runtime
        // report and status of the newer connect attempt.
        if (attempt == self->connect_attempts_) {
          const QJsonObject diagnostic = ExtractDiagnostic(reply);
          diagnostics.ObserveRuntime(diagnostic.value("diagnostics"));
          QJsonObject status = diagnostic;
          // The first value that is neither absent nor null wins: `errorCode` beats `error`, and
          // within each key the diagnostic beats the outer reply. A reply with errorCode
          // vuru_not_idle and diagnostic {"state":"connecting"} is observed as
          // {"state":"connecting","errorCode":"vuru_not_idle"}.
          for (const auto& [object, key] :
               {std::pair{&diagnostic, "errorCode"}, std::pair{&reply, "errorCode"},
                std::pair{&diagnostic, "error"}, std::pair{&reply, "error"}}) {
            QJsonValue value = object->value(QLatin1String(key));
            if (!value.isUndefined() && !value.isNull()) {
              status.insert("errorCode", value);
              break;
            }
          }
          diagnostics.ObserveHostStatus(status, self->session_id_);
        }
        // Called last, so the sink is already up to date when the caller reacts, perhaps by
        // starting another request.
        done(std::move(result));
      });
}

bool VuruVpnServiceIpc::IsEpochMismatchResponse(const QJsonObject& reply) {
  QJsonValue ok = reply.value("ok");
  // A reply marked ok true is never a mismatch, even if it carries the code. A missing or
  // non-boolean `ok` does not settle it, and the codes are checked.
  if (ok.isBool() && ok.toBool()) return false;
  return CarriesEpochMismatch(reply) || CarriesEpochMismatch(ExtractDiagnostic(reply));
}

bool VuruVpnServiceIpc::IsEpochMismatchOrRestartException(const VuruVpnException& error) {
  // The listed codes are taken as signs of a restart. A timeout is not among them, so a request
  // that used up its budget is not sent a second time.
  QString code = error.error.toLower();
  if (code == "host_epoch_mismatch" || code == "service_unavailable" ||
      code == "ipc_empty_response") {
    return true;
  }
  // Catches a mismatch reported only in the free text under another code, such as ipc_failure with
  // "pipe said host_epoch_mismatch".
  return error.Text().toLower().contains("host_epoch_mismatch");
}

QJsonObject VuruVpnServiceIpc::ExtractDiagnostic(const QJsonObject& reply) {
  QJsonValue diagnostic = reply.value("diagnostic");
  if (diagnostic.isObject()) return diagnostic.toObject();
  if (diagnostic.isString()) {
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(diagnostic.toString().toUtf8(), &error);
    if (error.error == QJsonParseError::NoError && document.isObject()) return document.object();
  }
  // An empty object lets callers go on to read members: each lookup then gives an undefined value
  // and no separate check is needed.
  return {};
}

// Looks for hours and minutes first and for a bare number after clock_skew only when neither is
// found. "clock_skew:1h5m" gives 60 * 1 + 5 = 65, "2H" gives 120 and "clock_skew_42" gives 42.
// Nullopt means that no usable number was found.
std::optional<int> VuruVpnServiceIpc::ParseClockSkewMinutes(const QString& text) {
  static const QRegularExpression kHours(QStringLiteral("(\\d+)\\s*h"));
  static const QRegularExpression kMinutes(QStringLiteral("(\\d+)\\s*m"));
  static const QRegularExpression kBare(QStringLiteral("clock_skew[:_]?\\s*(\\d+)"));
  QString lower = text.toLower();
  std::optional<qint64> hours;
  std::optional<qint64> minutes;
  bool ok = false;
  if (auto m = kHours.match(lower); m.hasMatch()) {
    qint64 v = m.captured(1).toLongLong(&ok);
    // A number too long for qint64 leaves the part empty, as though it had not been written.
    if (ok) hours = v;
  }
  if (auto m = kMinutes.match(lower); m.hasMatch()) {
    qint64 v = m.captured(1).toLongLong(&ok);
    if (ok) minutes = v;
  }
  if (!hours && !minutes) {
    auto m = kBare.match(lower);
    if (!m.hasMatch()) return std::nullopt;
    int v = m.captured(1).toInt(&ok);
    if (!ok) return std::nullopt;
    return v;
  }
  qint64 total = 60 * hours.value_or(0) + minutes.value_or(0);
  // A count such as 99999999999m fits in qint64 but not in the int returned, so it is refused here
  // instead of being cut down by the cast.
  if (total > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(total);
}

// The first matching row wins, so a specific needle must stand above a shorter one that it
// contains. Matching is by substring, which lets whole error sentences through as well as bare
// codes; text that matches no row gets the general connect failure at the end.
QString VuruVpnServiceIpc::TranslateError(const QString& text) {
  const QString s = text.toLower();
  if (ContainsAny(s, {"service_unavailable"})) {
    return Text("Служба Vantora не отвечает. Попробуйте подключиться ещё раз");
  }
  // Must come before the plain 403 row: "http 403 limit reached" contains both "403 limit" and
  // "403". The bare word "limit" has to be the whole text, so "limits" does not match.
  if (ContainsAny(s,
                  {"device connection limit reached", "device_limit", "hwid_limit", "403 limit"}) ||
      s == "limit") {
    return Text(
        "Подписка уже используется на всех разрешённых устройствах. Освободите одно или смените "
        "тариф в Telegram-боте Vantora");
  }
  if (ContainsAny(s, {"no_hwid"})) {
    return Text("Не удалось распознать это устройство. Перезапустите Vantora");
  }
  if (ContainsAny(s, {"forbidden", "403"})) {
    return Text("Подписка сейчас недоступна. Проверьте её в Telegram-боте Vantora");
  }
  // The short needle "expired" also covers the longer ones beside it, and takes any later code
  // containing that word.
  if (ContainsAny(s, {"subscription_expired", "subscription expired", "vuru_subscription_expired",
                      "expired", "revoked", "410"})) {
    return Text("Подписка истекла — продлите в боте");
  }
  // The Russian phrase is tested separately because ContainsAny reads its needles as Latin-1. It
  // is written in lower case to match `s`.
  if (ContainsAny(s,
                  {"invalid_response", "empty_proxies", "0 active servers", "no proxy servers",
                   "no active server outbounds", "profile contains no active server outbounds"}) ||
      s.contains(Text("не удалось обновить подписку"))) {
    return Text("Не удалось обновить подписку");
  }
  if (ContainsAny(s, {"not_found", "404"})) {
    return Text("Подписка не найдена. Скопируйте ссылку заново в Telegram-боте Vantora");
  }
  if (ContainsAny(s, {"maintenance"})) {
    return Text("Сервер на обслуживании. Попробуйте через пару минут");
  }
  if (ContainsAny(s, {"socketexception", "failed host lookup", "network is unreachable",
                      "connection refused"})) {
    return Text("Нет подключения к интернету. Проверьте соединение с сетью и повторите попытку");
  }
  if (ContainsAny(s, {"host_epoch_mismatch"})) {
    return Text("Служба была перезапущена. Попробуйте снова");
  }
  if (ContainsAny(s, {"vuru_session_active_or_recovery_required"})) {
    return Text("Не удалось снять защиту. Нажмите «Подключить снова»");
  }
  if (ContainsAny(s, {"vuru_protection_competing_filter"})) {
    return Text(
        "Мешает другая программа защиты соединения, например Happ. Закройте её и подключитесь "
        "снова");
  }
  if (ContainsAny(s, {"vuru_protection_unconfirmed"})) {
    return Text("Не удалось проверить защиту. Напишите нам в разделе «Поддержка»");
  }
  // Not shadowed by the row above: "release_" sits between the two halves, so this code does not
  // contain vuru_protection_unconfirmed.
  if (ContainsAny(s, {"vuru_protection_release_unconfirmed"})) {
    return Text("Не удалось убедиться, что защита снята. Попробуйте ещё раз");
  }
  if (ContainsAny(s, {"vuru_admission_blocked"})) {
    return Text("Предыдущее действие ещё не завершилось. Подождите несколько секунд");
  }
  if (ContainsAny(s, {"vuru_not_idle"})) return Text("Подключение уже выполняется");
  if (ContainsAny(s, {"vuru_operation_busy"})) {
    return Text("Vantora занят. Подождите несколько секунд");
  }
  // The host could not load the subscription behind a link it accepted (the server is down or
  // refused it, or what it sent is no subscription this client runs). A code alone never says the
  // link itself is wrong: the link was checked against the same policy before it was stored.
  if (ContainsAny(s, {"vuru_subscription_or_config_rejected", "vuru_input_rejected",
                      "vuru_subscription_unavailable"})) {
    return Text(kSubscriptionLoadFailed);
  }
  if (ContainsAny(s, {"vuru_redirect_rejected"})) {
    return Text("Ссылка ведёт не на сервер Vantora. Скопируйте её в Telegram-боте");
  }
  if (ContainsAny(s, {"vuru_subscription_store_unavailable"})) {
    return Text("Не удалось прочитать сохранённую подписку. Добавьте ссылку ещё раз");
  }
  if (ContainsAny(s, {"vuru_invalid_config", "vuru_config_rejected"})) {
    return Text("Не удалось подготовить подключение. Попробуйте ещё раз");
  }
  if (ContainsAny(s, {"vuru_engine_exited"})) {
    return Text("Подключение неожиданно прервалось. Попробуйте ещё раз");
  }
  if (ContainsAny(s, {"vuru_reconnect_exhausted"})) {
    return Text("Попытки переподключения исчерпаны. Интернет защищён");
  }
  if (ContainsAny(s, {"vuru_fallback_direct"})) {
    return Text("Защищённое подключение недоступно — трафик идёт напрямую");
  }
  if (ContainsAny(s, {"clock_skew"})) {
    // When no usable number is found, the message says 2 minutes.
    int minutes = ParseClockSkewMinutes(text).value_or(2);
    return Text("Время на компьютере отличается от точного на ") + QString::number(minutes) +
           Text(
               " мин. Включите автоматическую установку времени: Параметры → Время и язык → "
               "Синхронизировать");
  }
  if (ContainsAny(s, {"vuru_connect_failed"})) {
    return Text("Не удалось установить защищённое подключение. Попробуйте ещё раз");
  }
  if (ContainsAny(s, {"vuru_health_failed", "vuru_health_stale"})) {
    return Text("Проверка связи не прошла. Попробуйте ещё раз");
  }
  if (ContainsAny(s, {"vuru_cleanup_unconfirmed"})) {
    return Text("Отключение не завершилось до конца. Попробуйте ещё раз");
  }
  if (ContainsAny(s, {"vuru_session_mismatch"})) {
    return Text("Состояние подключения устарело. Попробуйте ещё раз");
  }
  if (ContainsAny(s, {"windows_only"})) return Text("Бета-версия доступна только на Windows");
  // Near the end because the needle is so general; it catches ipc_timeout and similar codes that
  // no earlier row has claimed.
  if (ContainsAny(s, {"timeout"})) return Text("Vantora не ответил вовремя. Попробуйте ещё раз");
  return Text("Не удалось подключиться. Попробуйте ещё раз");
}

// Tries the sources from most to least specific: fixed messages for three codes, the sink's
// health-check explanation, the host's own message, then the TranslateError table. The fixed codes
// are compared case-sensitively, unlike in the table.
QString VuruVpnServiceIpc::ConnectErrorMessage(const QString& code,
                                               const std::optional<QString>& message) const {
  if (code == "connect_binary_hash_mismatch") {
    return Text("Файлы приложения повреждены, переустановите Vantora");
  }
  if (code == "connect_network_host_unavailable") return Text("Служба Vantora не запущена");
  if (code == "host_epoch_mismatch") return Text("Служба была перезапущена. Попробуйте снова");
  if (auto explained = diagnostics_->ExplainConnectFailure(code)) return *explained;
  // A message of nothing but whitespace counts as missing, so the user does not get an empty
  // error.
  if (message && !message->trimmed().isEmpty()) return message->trimmed();
  return TranslateError(code);
}

// Goes through compact JSON text because the two JSON libraries share no type. A state of {"a":1}
// becomes {"state":{"a":1}}.
nlohmann::ordered_json ConnectionDiagnosticsSink::Snapshot(const QJsonObject& state) {
  return {{"state", nlohmann::ordered_json::parse(
                        QJsonDocument(state).toJson(QJsonDocument::Compact).toStdString())}};
}

}  // namespace vantora::ui::vuru
