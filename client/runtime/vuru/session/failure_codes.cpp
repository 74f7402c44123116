/*
 * Turns an error chain into a failure code and a code into the message shown to people. Codes
 * travel in tagged error nodes, so they survive when outer layers wrap the error.
 * connectFailureCodeAt names the failure of a connect attempt and ProbeFailureCode that of a
 * single step; both prefer a code carried in the chain and fall back to the stage only when the
 * error itself does not settle the matter. newConnectFailureAt combines code, message and cause,
 * and ToError and From carry that result through a plain Error and back.
 */
#include "client/runtime/vuru/session/failure_codes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::vuru {
namespace {

// The code of a carrier node holds its kind and, after the colon, its failure code; the node's
// text is what people see. Kept apart from any code a caller could give a plain error.
constexpr std::string_view kConnectFailureTag = "vuru.connect_failure:";
// Has a tag apart from the general carrier's because ProbeFailureCode looks for this kind through
// the whole chain before it accepts the other.
constexpr std::string_view kProbeFailureTag = "vuru.probe_failure:";
constexpr std::string_view kCarrierTag = "vuru.failure_code:";

// Both views point at string literals, which is why connectFailureMessage can return a message
// without copying it.
struct CatalogueEntry {
  std::string_view code;
  std::string_view message;
};

// Codes that share a message are listed one by one so that a lookup is one search.
constexpr std::array kCatalogue = std::to_array<CatalogueEntry>({
    {"vuru_adapter_remains",
     "Не удалось безопасно завершить предыдущую попытку. Перезапустите устройство."},
    {"vuru_cleanup_unconfirmed",
     "Не удалось безопасно завершить предыдущую попытку. Перезапустите устройство."},
    {"vuru_owner_or_unknown_remains",
     "Не удалось безопасно завершить предыдущую попытку. Перезапустите устройство."},
    {"vuru_routes_remain",
     "Не удалось безопасно завершить предыдущую попытку. Перезапустите устройство."},
    {"vuru_routes_unknown",
     "Не удалось безопасно завершить предыдущую попытку. Перезапустите устройство."},
    {"vuru_admission_blocked",
     "Сейчас подключение недоступно. Подождите немного и попробуйте ещё раз."},
    {"vuru_not_idle", "Сейчас подключение недоступно. Подождите немного и попробуйте ещё раз."},
    {"vuru_operation_busy",
     "Сейчас подключение недоступно. Подождите немного и попробуйте ещё раз."},
    {"vuru_config_rejected",
     "Настройки подключения повреждены или не поддерживаются. Обновите подписку."},
    {"vuru_invalid_config",
     "Настройки подключения повреждены или не поддерживаются. Обновите подписку."},
    {"vuru_invalid_tun_config",
     "Настройки подключения повреждены или не поддерживаются. Обновите подписку."},
    {"vuru_unsafe_config",
     "Настройки подключения повреждены или не поддерживаются. Обновите подписку."},
    {"vuru_connect_cancelled", "Подключение отменено. Попробуйте ещё раз."},
    {"connect_cancelled", "Подключение отменено. Попробуйте ещё раз."},
    {"vuru_connect_failed",
     "Не удалось запустить подключение. Перезапустите приложение и попробуйте ещё раз."},
    {"vuru_engine_exited",
     "Не удалось запустить подключение. Перезапустите приложение и попробуйте ещё раз."},
    {"vuru_engine_start_failed",
     "Не удалось запустить подключение. Перезапустите приложение и попробуйте ещё раз."},
    {"vuru_xray_version_unsupported",
     "Не удалось запустить подключение. Перезапустите приложение и попробуйте ещё раз."},
    {"connect_engine_start_failed",
     "Не удалось запустить подключение. Перезапустите приложение и попробуйте ещё раз."},
    {"vuru_dns_failed",
     "Не удалось получить адрес контрольного сайта через подключение (DNS). Повторите подключение; "
     "если ошибка повторяется, отправьте отчёт."},
    {"vuru_dns_timeout",
     "Не удалось получить адрес контрольного сайта через подключение (DNS). Повторите подключение; "
     "если ошибка повторяется, отправьте отчёт."},
    {"vuru_fallback_direct",
     "Защищённое подключение временно недоступно: превышен лимит попыток перезапуска. Трафик идёт "
     "напрямую."},
    {"vuru_health_failed",
     "Подключение запущено, но сеть не отвечает. Проверьте интернет и попробуйте ещё раз."},
    {"vuru_health_stale_or_engine_exited",
     "Подключение запущено, но сеть не отвечает. Проверьте интернет и попробуйте ещё раз."},
    {"vuru_https_failed",
     "Подключение запущено, но сеть не отвечает. Проверьте интернет и попробуйте ещё раз."},
    {"vuru_http_status_failed",
     "Контрольный сервер вернул неожиданный ответ. Доступ через подключение не подтверждён; "
     "отправьте отчёт."},
    {"vuru_https_timeout",
     "Время проверки доступа через подключение истекло. Повторите подключение; если ошибка "
     "повторяется, отправьте отчёт."},
    {"vuru_power_changed_during_restart",
     "Состояние устройства изменилось во время подключения. Попробуйте ещё раз."},
    {"vuru_power_changed_during_start",
     "Состояние устройства изменилось во время подключения. Попробуйте ещё раз."},
    {"vuru_protection_competing_filter",
     "Не удалось подготовить сетевую защиту. Перезапустите приложение и попробуйте ещё раз."},
    {"vuru_protection_required",
     "Не удалось подготовить сетевую защиту. Перезапустите приложение и попробуйте ещё раз."},
    {"vuru_protection_startup_failed",
     "Не удалось подготовить сетевую защиту. Перезапустите приложение и попробуйте ещё раз."},
    {"vuru_protection_unavailable",
     "Не удалось подготовить сетевую защиту. Перезапустите приложение и попробуйте ещё раз."},
    {"vuru_reconnect_exhausted",
     "Не удалось восстановить защищённое соединение после серии попыток. Трафик заблокирован "
     "защитой."},
    {"vuru_subscription_expired", "Срок действия подписки истёк. Обновите подписку."},
    {"vuru_subscription_limit", "Достигнут лимит устройств. Освободите устройство в приложении."},
    {"vuru_subscription_or_config_rejected",
     "Не удалось загрузить настройки подключения. Проверьте интернет и попробуйте ещё раз."},
    {"vuru_subscription_unavailable",
     "Не удалось загрузить настройки подключения. Проверьте интернет и попробуйте ещё раз."},
    {"vuru_subscription_revoked", "Подписка недоступна. Проверьте её статус."},
    {"vuru_subscription_unsupported",
     "Настройки этой подписки не поддерживаются приложением. Обновите подписку или обратитесь в "
     "поддержку."},
    {"vuru_tcp_failed",
     "Не удалось установить соединение с контрольным сервером через подключение. Отправьте отчёт, "
     "если повторное подключение не помогает."},
    {"vuru_tcp_refused",
     "Не удалось установить соединение с контрольным сервером через подключение. Отправьте отчёт, "
     "если повторное подключение не помогает."},
    {"vuru_tcp_timeout",
     "Не удалось установить соединение с контрольным сервером через подключение. Отправьте отчёт, "
     "если повторное подключение не помогает."},
    {"vuru_tls_certificate_invalid",
     "Сертификат контрольного сервера не прошёл проверку. Причина требует диагностики; отправьте "
     "отчёт в поддержку."},
    {"vuru_tls_failed",
     "Не удалось завершить защищённое соединение с контрольным сервером. Отправьте отчёт в "
     "поддержку."},
    {"vuru_tls_timeout",
     "Не удалось завершить защищённое соединение с контрольным сервером. Отправьте отчёт в "
     "поддержку."},
    {"vuru_tun_address_unavailable",
     "Не удалось настроить сетевой интерфейс. Переподключитесь к сети и попробуйте ещё раз."},
    {"vuru_tun_gateway_conflict",
     "Не удалось настроить сетевой интерфейс. Переподключитесь к сети и попробуйте ещё раз."},
    {"vuru_tun_identity_changed",
     "Сетевой интерфейс не создан. Перезапустите приложение и попробуйте ещё раз."},
    {"vuru_tun_missing",
     "Сетевой интерфейс не создан. Перезапустите приложение и попробуйте ещё раз."},
    {"connect_binary_hash_mismatch",
     "Проверка файла программы не пройдена. Обновите приложение или обратитесь в поддержку."},
    {"connect_executable_signature_invalid",
     "Не удалось проверить подлинность файла программы. Обновите приложение или обратитесь в "
     "поддержку."},
    {"connect_network_host_unavailable",
     "Системная служба подключения недоступна. Перезапустите устройство и попробуйте ещё раз."},
    {"connect_timeout",
     "Подключение заняло слишком много времени. Проверьте интернет и попробуйте ещё раз."},
});

// The first node of the chain (the error, each joined member with its chain, then the cause)
// for which `pred` holds.
template <typename Pred>
const Error* FindInChain(const Error& err, const Pred& pred) {
  // Testing the node before its members and cause makes the outermost match win. For an error A
  // that joins B and C and has the cause D, the order is A, B with its chain, C with its chain,
  // then D. The result points into the chain of `err`, so callers use it only while `err` is
  // alive.
  if (pred(err)) return &err;
  for (const Error& joined : err.Joined()) {
    if (const Error* found = FindInChain(joined, pred)) return found;
  }
  if (const Error* cause = err.Cause()) return FindInChain(*cause, pred);
  return nullptr;
}

// The failure code after `tag` when `err` itself is a node of that kind.
std::optional<std::string_view> TaggedCode(const Error& err, std::string_view tag) {
  // Only nodes that carry a cause are tagged; a sentinel's code is its text, never a tag.
  if (err.Cause() == nullptr) return std::nullopt;
  std::string_view code = err.OwnCode();
  if (!code.starts_with(tag)) return std::nullopt;
  // "vuru.probe_failure:vuru_dns_failed" yields "vuru_dns_failed". The view refers to the node's
  // own code, so callers copy it before they keep it. A tag with nothing after it yields an empty
  // code, not nullopt.
  return code.substr(tag.size());
}

// Connect-failure nodes do not count as carriers; ConnectFailure::From reads those. A node whose
// tag is followed by an empty code does count, so a caller that needs a usable code must test for
// that as well.
bool IsCarrier(const Error& err) {
  return TaggedCode(err, kProbeFailureTag) || TaggedCode(err, kCarrierTag);
}

// Gives an empty string both for a carrier with an empty code and for a node that is no carrier.
std::string CarrierCode(const Error& err) {
  if (auto code = TaggedCode(err, kProbeFailureTag)) return std::string(*code);
  return std::string(TaggedCode(err, kCarrierTag).value_or(""));
}

bool HasAnyWinCode(const Error& err, std::initializer_list<uint32_t> codes) {
  return std::ranges::any_of(codes, [&](uint32_t c) { return err.HasWinCode(c); });
}

// The codes a probe step's error may already be named by.
constexpr std::array<std::string_view, 21> kProbeCodes = {
    "vuru_dns_failed",
    "vuru_dns_timeout",
    "vuru_tcp_failed",
    "vuru_tcp_refused",
    "vuru_tcp_timeout",
    "vuru_tls_failed",
    "vuru_tls_timeout",
    "vuru_tun_missing",
    "vuru_https_failed",
    "vuru_https_timeout",
    "vuru_engine_exited",
    "vuru_config_rejected",
    "vuru_admission_blocked",
    "vuru_http_status_failed",
    "vuru_cleanup_unconfirmed",
    "vuru_ipv4_probe_required",
    "vuru_protection_required",
    "vuru_tun_identity_changed",
    "vuru_protection_unconfirmed",
    "vuru_tls_certificate_invalid",
    "vuru_subscription_or_config_rejected",
};

// The last resort of ProbeFailureCode, once the error has offered no code of its own. A timeout
// changes the result only for dns, tcp, tls, https and health. Stages without a row here, such as
// "total", "engine_start" and "unknown", end at connect_engine_start_failed.
std::string CodeByProbeStage(std::string_view stage, const Error& err, bool timeout) {
  if (stage == "dns") return timeout ? "vuru_dns_timeout" : "vuru_dns_failed";
  if (stage == "tun") return "vuru_tun_missing";
  if (stage == "tcp") {
    // Tested before the refusal, so an error that shows both is reported as a timeout.
    if (timeout) return "vuru_tcp_timeout";
    if (err.HasWinCode(win::kWsaConnectionRefused)) return "vuru_tcp_refused";
    return "vuru_tcp_failed";
  }
  if (stage == "tls") return timeout ? "vuru_tls_timeout" : "vuru_tls_failed";
  if (stage == "https" || stage == "health") {
    return timeout ? "vuru_https_timeout" : "vuru_https_failed";
  }
  if (stage == "cleanup") return "vuru_cleanup_unconfirmed";
  if (stage == "factory") return "vuru_config_rejected";
  if (stage == "profile") return "vuru_subscription_or_config_rejected";
  if (stage == "admission") return "vuru_admission_blocked";
  if (stage == "guard_arm" || stage == "guard_verify") return "vuru_protection_unconfirmed";
  return "connect_engine_start_failed";
}

}  // namespace

// The node's text is the code, and Message is not stored: From looks it up again. A Code of
// "vuru_not_idle" gives the own code "vuru.connect_failure:vuru_not_idle" and the text
// "vuru_not_idle".
Error ConnectFailure::ToError() const {
  std::string tag(kConnectFailureTag);
  tag += Code;
  return Error::WithCause(std::move(tag), Code, Cause);
}

std::optional<ConnectFailure> ConnectFailure::From(const Error& err) {
  const Error* node = FindInChain(
      err, [](const Error& e) { return TaggedCode(e, kConnectFailureTag).has_value(); });
  if (node == nullptr) return std::nullopt;
  std::string code(*TaggedCode(*node, kConnectFailureTag));
  std::string message(connectFailureMessage(code));
  // Dereferencing the cause is sound because TaggedCode refuses a node without one. The message
  // was looked up in the step before because `code` is moved away here.
  return ConnectFailure{std::move(code), std::move(message), *node->Cause()};
}

// The code serves as the node's text too, so the error still reads as its code when only the text
// is examined.
Error probeFailure(std::string code, const Error& cause) {
  std::string tag(kProbeFailureTag);
  // The code is copied into the tag before the next statement moves it into the text.
  tag += code;
  return Error::WithCause(std::move(tag), std::move(code), cause);
}

// Unlike probeFailure, this keeps text and code apart, so a failure can gain a code while people
// go on reading its former text.
Error FailureCodeCarrier(std::string failure_code, std::string text, const Error& cause) {
  std::string tag(kCarrierTag);
  tag += failure_code;
  return Error::WithCause(std::move(tag), std::move(text), cause);
}

// The first carrier of either kind decides, even when its code is empty; nullopt means that the
// chain holds no carrier.
std::optional<std::string> VuruFailureCode(const Error& err) {
  const Error* node = FindInChain(err, IsCarrier);
  if (node == nullptr) return std::nullopt;
  return CarrierCode(*node);
}

Error DialError(const Error& cause) {
  // The operation name becomes the node's own code, which ProbeFailureCode searches for to place
  // the failure at the tcp stage; the "dial: " prefix is for readers only.
  return Error::WithCause(std::string(kDialOperation), "dial: " + cause.Text(), cause);
}

std::optional<ConnectFailure> newConnectFailureAt(const std::optional<Error>& err,
                                                  std::string_view stage) {
  if (!err) return std::nullopt;
  // A failure already named further in keeps its code and cause, whatever `stage` says, so naming
  // an error again in an outer layer changes nothing. A new failure below takes the whole of `err`
  // as its cause.
  if (auto found = ConnectFailure::From(*err)) return found;
  std::string code = connectFailureCodeAt(err, stage);
  std::string message(connectFailureMessage(code));
  return ConnectFailure{std::move(code), std::move(message), *err};
}

std::optional<ConnectFailure> newConnectFailure(const std::optional<Error>& err) {
  // With an empty stage no stage row matches, so an error that says nothing about itself becomes
  // connect_engine_start_failed.
  return newConnectFailureAt(err, "");
}

std::string connectFailureCodeAt(const std::optional<Error>& err, std::string_view stage) {
  if (!err) return "connect_failed";
  // Comes before the carrier search, so a carrier in the same chain cannot replace the hash
  // mismatch code.
  if (err->Is(engine::kEngineBinaryVerificationFailed)) return "connect_binary_hash_mismatch";
  // Carriers with an empty code are passed over and the search goes on to the nodes beneath them.
  const Error* carrier =
      FindInChain(*err, [](const Error& e) { return IsCarrier(e) && !CarrierCode(e).empty(); });
  if (carrier != nullptr) return CarrierCode(*carrier);
  const std::string& text = err->Text();
  // The whole text is returned as the code, not just the prefix, so whatever follows "clock_skew:"
  // is kept. Only the outer text is looked at.
  if (text.starts_with("vuru_") || text.starts_with("connect_") ||
      text.starts_with("clock_skew:")) {
    return text;
  }
  // Only the outer error counts: a cancellation wrapped in another message is not the
  // operation's own cancellation.
  if (text == kContextCanceled) return "connect_cancelled";
  if (text == kContextDeadlineExceeded) return "connect_timeout";
  // These stage names belong to connect attempts and are not all trace stages: "protection" and
  // "subscription" do not occur in CodeByProbeStage.
  if (stage == "health") return "vuru_https_failed";
  if (stage == "protection") return "connect_network_host_unavailable";
  if (stage == "subscription") return "vuru_subscription_or_config_rejected";
  return "connect_engine_start_failed";
}

std::string_view connectFailureMessage(std::string_view code) {
  for (const CatalogueEntry& entry : kCatalogue) {
    // The match is exact, so a code with a suffix does not find its entry. A code missing from the
    // catalogue, such as "connect_failed", gets the default message.
    if (entry.code == code) return entry.message;
  }
  return kDefaultFailureMessage;
}

std::string ProbeFailureCode(std::string_view stage, const std::optional<Error>& err) {
  if (!err) return "";
  // A probe carrier wins even when a general carrier lies outside it: a general carrier around
  // probeFailure("vuru_dns_timeout", cause) still gives "vuru_dns_timeout".
  const Error* probe =
      FindInChain(*err, [](const Error& e) { return TaggedCode(e, kProbeFailureTag).has_value(); });
  if (probe != nullptr) return CarrierCode(*probe);
  if (auto code = VuruFailureCode(*err)) return *code;
  // Is also finds a wrapped cancellation, whereas connectFailureCodeAt accepts only one that is
  // the outer error's own text.
  if (err->Is(kContextCanceled)) return "connect_cancelled";
  // The whole text must equal a listed code; "vuru_dns_failed" followed by more words goes on to
  // the checks below.
  if (std::ranges::find(kProbeCodes, err->Text()) != kProbeCodes.end()) return err->Text();

  // A timeout can come from the context's deadline or from the socket, and both lead to the same
  // codes.
  const bool timeout = err->Is(kContextDeadlineExceeded) || err->HasWinCode(win::kWsaTimedOut);
  const bool name_resolution = HasAnyWinCode(
      *err, {win::kWsaHostNotFound, win::kWsaTryAgain, win::kWsaNoRecovery, win::kWsaNoData});
  // A certificate problem is named the same at every stage, so it is settled before the stage is
  // adjusted.
  if (HasAnyWinCode(*err, {win::kCertEUntrustedRoot, win::kCertEChaining, win::kCertEExpired,
                           win::kCertECnNoMatch})) {
    return "vuru_tls_certificate_invalid";
  }
  // The error can tell more precisely than the caller where a step broke: a health check whose
  // host was not found becomes "vuru_dns_failed" and not "vuru_https_failed". Name resolution is
  // tested before the dial node because a dial may fail while looking up its host.
  if (name_resolution) {
    stage = "dns";
  } else if (FindInChain(*err, [](const Error& e) { return e.OwnCode() == kDialOperation; })) {
    // An https step with a dial node beneath it that timed out thus gives "vuru_tcp_timeout".
    stage = "tcp";
  }
  return CodeByProbeStage(stage, *err, timeout);
}

}  // namespace vantora::vuru
