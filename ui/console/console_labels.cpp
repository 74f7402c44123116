// The console's texts for results: `connectionLabel` of a `HostStatus`, `label` of a
// `ProxyRecoveryStatus` and the start-up gate's text for a failed opening.
#include <QString>
#include <string_view>
#include <utility>

#include "ui/console/host_control.h"

namespace vantora::ui::console {
namespace {

// The literals are read as UTF-8, so a build that encodes them otherwise would garble the Cyrillic
// on screen.
QString LabelText(const char* utf8) { return QString::fromUtf8(utf8); }

// Compares the word exactly and returns a string literal on every path, never null, so the caller
// can convert the pointer without a check and must not free it.
const char* RecoveryText(std::string_view value) {
  static constexpr std::pair<std::string_view, const char*> kTexts[] = {
      {"idle", "Незавершённый запуск не найден. Это не проверка подключения."},
      {"running", "Исходный запуск ещё выполняется. Повторный запуск запрещён."},
      {"active", "Операция активна. Для завершения используйте обычную остановку."},
      {"closed", "Служба подтвердила очистку. Остановка завершит сохранение результата."},
      {"cleanup", "Очистка не подтверждена. Сохраните журналы и используйте остановку."},
      {"service_changed",
       "Служба перезапущена. Старую запись нельзя автоматически перенести или удалить."},
      {"storage", "Сохранение записи восстановления не подтверждено. Новый запуск заблокирован."},
      {"unsupported", "Служба не поддерживает новый протокол. Автоматического переключения нет."},
      {"orphan",
       "Служба не нашла исходную операцию. Это не доказательство очистки; запись сохранена."},
  };
  for (const auto& [word, text] : kTexts) {
    if (word == value) return text;
  }
  // Words without an entry end here, among them "unknown", which the host contract lists, and the
  // empty string.
  return "Исходную операцию проверить не удалось. Не удаляйте запись восстановления.";
}

}  // namespace

QString ProxyRecoveryStatus::label() const { return LabelText(RecoveryText(value)); }

// Takes the first match in a fixed order: known errors, then `ok`, then the state. An error
// therefore outranks a state: "stop_unconfirmed" together with state "idle" says that the stop is
// not confirmed, not that the proxy is stopped.
QString connectionLabel(const HostStatus& status) {
  if (status.HasError("service_read_unconfirmed")) {
    return LabelText(
        "Состояние службы не подтверждено; новый запуск заблокирован. Повторите проверку "
        "остановки. Если служба перезапущена, заново откройте приложение; записи "
        "восстановления не удаляйте.");
  }
  // These errors are turned into recovery words to reuse the texts above: "host_epoch_mismatch"
  // becomes "service_changed", which gives the restarted-service sentence. A word renamed in that
  // table but not here would silently give the fallback text.
  if (status.HasError("host_epoch_mismatch")) return ProxyRecoveryStatus{"service_changed"}.label();
  if (status.HasError("resume_storage_unconfirmed")) return ProxyRecoveryStatus{"storage"}.label();
  if (status.HasError("proxy_recovery_orphan")) return ProxyRecoveryStatus{"orphan"}.label();
  if (status.HasError("stop_unconfirmed") || status.HasError("start_reply_unconfirmed")) {
    return LabelText("Остановка или исходный запуск не подтверждены; новый запуск заблокирован");
  }
  const char* unconfirmed = "Доступность прокси не подтверждена";
  // Has to stay ahead of the state table: `ok` false with state "proxy_ready" would otherwise be
  // shown as an available proxy.
  if (!status.ok) return LabelText(unconfirmed);
  static constexpr std::pair<std::string_view, const char*> kStates[] = {
      {"idle", "Прокси остановлен — состояние подтверждено"},
      {"proxy_ready", "Прокси доступен — проверяется автоматически"},
      {"tun_proxy_ready", "Служба подключения доступна; защищённое подключение не подтверждено"},
      {"tun_degraded", "Проверка состояния подключения устарела или не подтверждена"},
      {"tun_stopping", "Подключение останавливается — очистка сети ещё идёт"},
      {"tun_stopped", "Подключение остановлено"},
      {"tun_failed", "Подключение завершилось с ошибкой"},
      {"tun_state_unknown", "Состояние подключения не подтверждено"},
      {"tun_recovery_required", "Очистка подключения не подтверждена; новый запуск заблокирован"},
      {"recovery_required", "Требуется восстановление сети; новый запуск заблокирован"},
      {"recovery_unknown", "Не удалось проверить состояние восстановления сети"},
  };
  for (const auto& [word, text] : kStates) {
    // `HasState` is false for an absent state, so a successful result with no state, or with a
    // word the table lacks, falls through to the unconfirmed text.
    if (status.HasState(word)) return LabelText(text);
  }
  return LabelText(unconfirmed);
}

QString startupFailureText(const ConsoleError& error) {
  // The kind is tested before the code: a `kStart` failure whose code is "service_unavailable"
  // still gets this general text, not the table's.
  if (!error.tracked()) {
    return LabelText("Не удалось прочитать запись восстановления. Новый запуск заблокирован.");
  }
  // Codes that share a sentence repeat it, so new wording has to go into each copy.
  // "host_epoch_mismatch" also has a text of its own here, different from the one
  // `connectionLabel` gives.
  static constexpr std::pair<std::string_view, const char*> kTexts[] = {
      {"resume_protection_unavailable", "Защищённое хранилище недоступно на этом устройстве."},
      {"service_unavailable",
       "Windows-служба недоступна. Проверьте её установку и запуск. Новый запуск заблокирован."},
      {"service_request_unconfirmed",
       "Windows-служба недоступна. Проверьте её установку и запуск. Новый запуск заблокирован."},
      {"durable_service_required",
       "Нужна служба с поддержкой защищённого учёта операций прокси. Проверьте версию и режим "
       "службы. Новый запуск заблокирован."},
      {"tracked_proxy_unavailable",
       "Нужна служба с поддержкой защищённого учёта операций прокси. Проверьте версию и режим "
       "службы. Новый запуск заблокирован."},
      {"service_not_idle",
       "Служба занята другой операцией. Этот клиент не будет её останавливать. Новый запуск "
       "заблокирован."},
      {"operation_owner_missing",
       "Служба занята другой операцией. Этот клиент не будет её останавливать. Новый запуск "
       "заблокирован."},
      {"foreign_tun_session",
       "Служба занята другой операцией. Этот клиент не будет её останавливать. Новый запуск "
       "заблокирован."},
      {"host_epoch_mismatch",
       "Служба сменилась во время проверки. Повторите чтение; новый запуск заблокирован."},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == error.code) return LabelText(text);
  }
  // A tracked code without an entry still yields a blocking text, so the gate is not left with an
  // empty message.
  return LabelText(
      "Не удалось безопасно открыть службу и запись восстановления. Новый запуск заблокирован.");
}

}  // namespace vantora::ui::console
