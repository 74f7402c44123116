/*
 * Checks how an error becomes a failure code and how a code becomes the text the user reads. The
 * message tests compare the lookup with a separate copy of the catalogue, while two tables drive
 * connectFailureCodeAt and ProbeFailureCode, with rows that fit more than one rule to fix which
 * rule wins. Further tests wrap an error that already has its code and ask again under another
 * stage, expecting the first answer. The tests share no mutable state, so they may run in any
 * order.
 */
#include "client/runtime/vuru/session/failure_codes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::vuru {
namespace {

// One message and the codes that must all show it. The texts are written out here instead of being
// read from the catalogue, so rewording a message or moving a code to another message needs the
// same edit in this table.
struct MessageRow {
  std::vector<std::string> codes;
  std::string message;
};

// Every code of the catalogue with the exact text the user reads.
const std::vector<MessageRow> kCatalogueRows = {
    {{"vuru_adapter_remains", "vuru_cleanup_unconfirmed", "vuru_owner_or_unknown_remains",
      "vuru_routes_remain", "vuru_routes_unknown"},
     "Не удалось безопасно завершить предыдущую попытку. Перезапустите устройство."},
    {{"vuru_admission_blocked", "vuru_not_idle", "vuru_operation_busy"},
     "Сейчас подключение недоступно. Подождите немного и попробуйте ещё раз."},
    {{"vuru_config_rejected", "vuru_invalid_config", "vuru_invalid_tun_config",
      "vuru_unsafe_config"},
     "Настройки подключения повреждены или не поддерживаются. Обновите подписку."},
    {{"vuru_connect_cancelled", "connect_cancelled"}, "Подключение отменено. Попробуйте ещё раз."},
    {{"vuru_connect_failed", "vuru_engine_exited", "vuru_engine_start_failed",
      "vuru_xray_version_unsupported", "connect_engine_start_failed"},
     "Не удалось запустить подключение. Перезапустите приложение и попробуйте ещё раз."},
    {{"vuru_dns_failed", "vuru_dns_timeout"},
     "Не удалось получить адрес контрольного сайта через подключение (DNS). Повторите подключение; "
     "если ошибка повторяется, отправьте отчёт."},
    {{"vuru_fallback_direct"},
     "Защищённое подключение временно недоступно: превышен лимит попыток перезапуска. Трафик идёт "
     "напрямую."},
    {{"vuru_health_failed", "vuru_health_stale_or_engine_exited", "vuru_https_failed"},
     "Подключение запущено, но сеть не отвечает. Проверьте интернет и попробуйте ещё раз."},
    {{"vuru_http_status_failed"},
     "Контрольный сервер вернул неожиданный ответ. Доступ через подключение не подтверждён; "
     "отправьте отчёт."},
    {{"vuru_https_timeout"},
     "Время проверки доступа через подключение истекло. Повторите подключение; если ошибка "
     "повторяется, отправьте отчёт."},
    {{"vuru_power_changed_during_restart", "vuru_power_changed_during_start"},
     "Состояние устройства изменилось во время подключения. Попробуйте ещё раз."},
    {{"vuru_protection_competing_filter", "vuru_protection_required",
      "vuru_protection_startup_failed", "vuru_protection_unavailable"},
     "Не удалось подготовить сетевую защиту. Перезапустите приложение и попробуйте ещё раз."},
    {{"vuru_reconnect_exhausted"},
     "Не удалось восстановить защищённое соединение после серии попыток. Трафик заблокирован "
     "защитой."},
    {{"vuru_subscription_expired"}, "Срок действия подписки истёк. Обновите подписку."},
    {{"vuru_subscription_limit"}, "Достигнут лимит устройств. Освободите устройство в приложении."},
    {{"vuru_subscription_or_config_rejected", "vuru_subscription_unavailable"},
     "Не удалось загрузить настройки подключения. Проверьте интернет и попробуйте ещё раз."},
    {{"vuru_subscription_revoked"}, "Подписка недоступна. Проверьте её статус."},
    {{"vuru_subscription_unsupported"},
     "Настройки этой подписки не поддерживаются приложением. Обновите подписку или обратитесь в "
     "поддержку."},
    {{"vuru_tcp_failed", "vuru_tcp_refused", "vuru_tcp_timeout"},
     "Не удалось установить соединение с контрольным сервером через подключение. Отправьте отчёт, "
     "если повторное подключение не помогает."},
    {{"vuru_tls_certificate_invalid"},
     "Сертификат контрольного сервера не прошёл проверку. Причина требует диагностики; отправьте "
     "отчёт в поддержку."},
    {{"vuru_tls_failed", "vuru_tls_timeout"},
     "Не удалось завершить защищённое соединение с контрольным сервером. Отправьте отчёт в "
     "поддержку."},
    {{"vuru_tun_address_unavailable", "vuru_tun_gateway_conflict"},
     "Не удалось настроить сетевой интерфейс. Переподключитесь к сети и попробуйте ещё раз."},
    {{"vuru_tun_identity_changed", "vuru_tun_missing"},
     "Сетевой интерфейс не создан. Перезапустите приложение и попробуйте ещё раз."},
    {{"connect_binary_hash_mismatch"},
     "Проверка файла программы не пройдена. Обновите приложение или обратитесь в поддержку."},
    {{"connect_executable_signature_invalid"},
     "Не удалось проверить подлинность файла программы. Обновите приложение или обратитесь в "
     "поддержку."},
    {{"connect_network_host_unavailable"},
     "Системная служба подключения недоступна. Перезапустите устройство и попробуйте ещё раз."},
    {{"connect_timeout"},
     "Подключение заняло слишком много времени. Проверьте интернет и попробуйте ещё раз."},
};

// The loops walk this file's table, not the catalogue itself, so a newly added code is checked
// once it has a row here.
TEST(ConnectFailureMessageTest, EveryCatalogueCodeHasItsExactText) {
  for (const MessageRow& row : kCatalogueRows) {
    for (const std::string& code : row.codes) {
      // EXPECT lets the loop go on after a mismatch, and the streamed code tells which entry of a
      // shared row is wrong.
      EXPECT_EQ(connectFailureMessage(code), row.message) << code;
    }
  }
}

// Several of these are real results of the rules that simply have no text of their own: the guard
// stages give vuru_protection_unconfirmed, and no error gives connect_failed. The others are near
// misses: upper case, a trailing space and the empty string must not match, because the lookup
// neither folds case nor trims.
TEST(ConnectFailureMessageTest, CodesOutsideTheCatalogueGetTheDefaultText) {
  for (const char* code :
       {"clock_skew:5m", "vuru_protection_unconfirmed", "connect_failed",
        "vuru_ipv4_probe_required", "VURU_TUN_MISSING", "vuru_tun_missing ", ""}) {
    // The literal is repeated instead of using kDefaultFailureMessage, so a change to that
    // constant shows up here.
    EXPECT_EQ(connectFailureMessage(code), "Не удалось подключиться. Попробуйте ещё раз.") << code;
  }
}

// A row for both rule tables. An empty err means that no error occurred, an empty stage means that
// none is named, and name is printed when the row fails.
struct CodeCase {
  const char* name;
  std::optional<Error> err;
  const char* stage;
  const char* want;
};

// Adds one layer above the error, so it is still in the chain but no longer outermost. This
// separates rules that search the whole chain from rules that look at the outer error alone.
Error Wrapped(const Error& e) { return Error::Context("probe", e); }

// The order is binary check, carrier, text, the operation's own cancellation or deadline, then
// stage. For example, the text vuru_tun_missing at stage subscription stays vuru_tun_missing,
// although that stage turns a plain error into vuru_subscription_or_config_rejected. An empty
// carrier does not stop the search here, whereas ProbeFailureCode returns its empty code.
TEST(ConnectFailureCodeAtTest, RulesApplyInOrder) {
  // Used both bare and wrapped: bare at health it gives connect_cancelled, wrapped it falls to the
  // stage rule and gives vuru_https_failed.
  const Error cancel = CanceledError();
  const Error deadline = DeadlineExceededError();
  const std::vector<CodeCase> cases = {
      {"no error", std::nullopt, "health", "connect_failed"},
      {"binary check wins over a carrier",
       Error::Join(Error(engine::kEngineBinaryVerificationFailed),
                   probeFailure("vuru_dns_timeout", Error("x"))),
       "health", "connect_binary_hash_mismatch"},
      {"carrier inside a plain error", Wrapped(probeFailure("vuru_dns_timeout", Error("lookup"))),
       "subscription", "vuru_dns_timeout"},
      {"carrier found among joined errors",
       Error::Join(Error("first"), FailureCodeCarrier("vuru_tun_missing", "no adapter", cancel)),
       "", "vuru_tun_missing"},
      {"empty carrier falls through to the text rules",
       FailureCodeCarrier("", "vuru_engine_exited", Error("gone")), "health", "vuru_engine_exited"},
      {"text rule before the stage rule", Error("vuru_tun_missing"), "subscription",
       "vuru_tun_missing"},
      {"connect_ text kept", Error("connect_executable_signature_invalid"), "health",
       "connect_executable_signature_invalid"},
      {"clock skew text kept", Error("clock_skew:7m"), "", "clock_skew:7m"},
      {"outer cancellation", cancel, "health", "connect_cancelled"},
      {"outer deadline", deadline, "subscription", "connect_timeout"},
      {"wrapped cancellation is not the operation's own", Wrapped(cancel), "health",
       "vuru_https_failed"},
      {"protection stage", Error("arm failed"), "protection", "connect_network_host_unavailable"},
      {"subscription stage", Error("bad"), "subscription", "vuru_subscription_or_config_rejected"},
      {"any other stage", Error("host_stopping"), "config", "connect_engine_start_failed"},
  };
  for (const CodeCase& c : cases) {
    EXPECT_EQ(connectFailureCodeAt(c.err, c.stage), c.want) << c.name;
  }
}

// connectFailureCodeAt answers connect_failed for the same input, but here the result is empty, so
// a caller has to test it before use.
TEST(NewConnectFailureAtTest, NoErrorGivesNone) {
  EXPECT_FALSE(newConnectFailureAt(std::nullopt, "health").has_value());
}

TEST(NewConnectFailureAtTest, AFailureTravelsUnchangedThroughWrappingAndOtherStages) {
  // The cause carries a socket timeout, yet the protection stage alone decides the code.
  const Error cause = Error::Win(win::kWsaTimedOut, "dial: timed out");
  std::optional<ConnectFailure> first = newConnectFailureAt(cause, "protection");
  // ASSERT stops the test here, since the lines below dereference the optional.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Code, "connect_network_host_unavailable");
  EXPECT_EQ(first->Message,
            "Системная служба подключения недоступна. Перезапустите устройство и попробуйте ещё "
            "раз.");
  const Error as_error = first->ToError();
  EXPECT_EQ(as_error.Text(), "connect_network_host_unavailable");
  EXPECT_EQ(as_error.WinCode(), win::kWsaTimedOut);  // the cause stays in the chain

  // Both the added layer and the new stage could change the result; the failure already in the
  // chain must win over them.
  std::optional<ConnectFailure> again =
      newConnectFailureAt(Error::Context("stop", as_error), "subscription");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Code, first->Code);
  EXPECT_EQ(again->Message, first->Message);
  // The cause is still the original socket error, not the "stop" wrapper that was passed in the
  // second time.
  EXPECT_EQ(again->Cause.Text(), cause.Text());
  EXPECT_EQ(connectFailureCodeAt(as_error, "health"), "connect_network_host_unavailable");
}

TEST(NewConnectFailureAtTest, AFailureIsNotACodeCarrier) {
  // A ConnectFailure names its code by its text only; a probe code inside its cause is the one
  // that counts for the carrier rule.
  const Error failure =
      ConnectFailure{"vuru_connect_failed", "", probeFailure("vuru_tls_timeout", Error("t"))}
          .ToError();
  // The outer text vuru_connect_failed is passed over and the search goes on into the cause. An
  // empty optional would not equal the literal, so this also proves that a carrier was found.
  EXPECT_EQ(VuruFailureCode(failure), "vuru_tls_timeout");
}

// Unlike connectFailureCodeAt, a cancellation counts here even when wrapped. The kind of cause
// goes before the stage: an expired certificate at tcp is still vuru_tls_certificate_invalid.
// Where no cause rule fits, the stage picks the code, and for tls and health a timeout gets a
// different code from other failures.
TEST(ProbeFailureCodeTest, RulesAndStages) {
  const Error cancel = CanceledError();
  const Error deadline = DeadlineExceededError();
  // Holds a resolver error and a deadline together below a context layer. At https it must give
  // vuru_dns_timeout, so the resolver error outranks the stage.
  const Error name_timeout =
      Error::Context("lookup", Error::Join(Error::Win(win::kWsaTryAgain, "try again"), deadline));
  // The dial step is what makes this a TCP failure: the same socket code without it, at health,
  // gives vuru_https_timeout.
  const Error dial_timeout = DialError(Error::Win(win::kWsaTimedOut, "connect: timed out"));
  const Error refused = DialError(Error::Win(win::kWsaConnectionRefused, "connect: refused"));
  const std::vector<CodeCase> cases = {
      {"no error", std::nullopt, "dns", ""},
      {"probe failure kept", Wrapped(probeFailure("vuru_https_timeout", cancel)), "dns",
       "vuru_https_timeout"},
      {"empty carrier counts", FailureCodeCarrier("", "engine gone", Error("x")), "https", ""},
      {"wrapped cancellation at https", Wrapped(cancel), "https", "connect_cancelled"},
      {"known code as text", Error("vuru_ipv4_probe_required"), "tls", "vuru_ipv4_probe_required"},
      {"name resolution timeout at https", name_timeout, "https", "vuru_dns_timeout"},
      {"name resolution failure", Error::Win(win::kWsaHostNotFound, "no such host"), "tcp",
       "vuru_dns_failed"},
      {"dial timeout at https", Wrapped(dial_timeout), "https", "vuru_tcp_timeout"},
      {"dial refused", refused, "https", "vuru_tcp_refused"},
      {"dial other", DialError(Error::Win(win::kWsaNetworkUnreachable, "unreachable")), "tls",
       "vuru_tcp_failed"},
      {"expired certificate at tcp", Error::Win(win::kCertEExpired, "expired"), "tcp",
       "vuru_tls_certificate_invalid"},
      {"unknown authority", Error::Win(win::kCertEUntrustedRoot, "unknown authority"), "dns",
       "vuru_tls_certificate_invalid"},
      {"wrong host name", Error::Win(win::kCertECnNoMatch, "not valid for host"), "https",
       "vuru_tls_certificate_invalid"},
      {"tls timeout", deadline, "tls", "vuru_tls_timeout"},
      {"tls failure", Error("handshake"), "tls", "vuru_tls_failed"},
      {"tun", Error("no adapter"), "tun", "vuru_tun_missing"},
      {"health timeout", Error::Win(win::kWsaTimedOut, "read timed out"), "health",
       "vuru_https_timeout"},
      {"health failure", Error("503"), "health", "vuru_https_failed"},
      {"cleanup", Error("x"), "cleanup", "vuru_cleanup_unconfirmed"},
      {"factory", Error("x"), "factory", "vuru_config_rejected"},
      {"profile", Error("x"), "profile", "vuru_subscription_or_config_rejected"},
      {"admission", Error("x"), "admission", "vuru_admission_blocked"},
      {"guard arm", Error("x"), "guard_arm", "vuru_protection_unconfirmed"},
      {"guard verify", Error("x"), "guard_verify", "vuru_protection_unconfirmed"},
      {"stage outside the table", Error("x"), "probe", "connect_engine_start_failed"},
  };
  for (const CodeCase& c : cases) {
    EXPECT_EQ(ProbeFailureCode(c.stage, c.err), c.want) << c.name;
  }
}

// The code is worked out at tcp, where the step failed, and stored by probeFailure. Asking again
// higher up must return the stored code instead of applying the rules for the new stage.
TEST(ProbeFailureCodeTest, CodeOfAWrappedStepNeverChanges) {
  const Error step =
      probeFailure(ProbeFailureCode("tcp", Error::Win(win::kWsaConnectionRefused, "refused")),
                   Error::Win(win::kWsaConnectionRefused, "refused"));
  EXPECT_EQ(step.Text(), "vuru_tcp_refused");
  EXPECT_EQ(ProbeFailureCode("https", Error::Context("round", step)), "vuru_tcp_refused");
  // Both functions honour a carrier that has a code, so the connect path reports the same code as
  // the probe.
  EXPECT_EQ(connectFailureCodeAt(Error::Context("round", step), "health"), "vuru_tcp_refused");
}

}  // namespace
}  // namespace vantora::vuru
