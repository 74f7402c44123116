// The status card and connect control decisions of the Android home.
#include "mobile/screens/status_compose.h"

#include "client/runtime/internal/strings/unicode.h"

namespace vantora::mobile {
namespace {

using S = MobileConnectionStatus;

// The states in which a change is under way; an expired subscription does not replace the
// control's label during them.
bool Busy(S s) { return s == S::connecting || s == S::reconnecting || s == S::disconnecting; }

}  // namespace

MobileStatusCardView ComposeMobileStatusCard(const MobileVpnState& state, WallTime now) {
  MobileStatusCardView v;
  // Set before the expiry branch, which returns early and would otherwise lose the button.
  v.networkSettingsButton = state.isLockdownEnabled;
  const std::string error = strings::LowerUnicode(state.errorMessage.value_or(""));
  // The message is lower-cased first, so "Subscription EXPIRED" matches; "истекл" is a stem that
  // covers several Russian endings.
  const bool mentions_expiry = error.contains("expired") || error.contains("истекл");
  // Expiry takes over the card only when the connection is down. A connected or connecting state
  // keeps its own text even after the end date.
  if ((state.isExpired(now) || mentions_expiry) &&
      (state.status == S::error || state.status == S::disconnected)) {
    v.title = "Подписка истекла";
    v.subtitle = "Срок действия подписки закончился. Продлите её в Telegram-боте Vantora";
    v.mark = StatusMark::error;
    v.tone = StatusTone::error;
    return v;
  }
  switch (state.status) {
    case S::disconnected:
      v = {"Отключено",
           state.hasSubscription() ? "Интернет работает напрямую без защиты Vantora"
                                   : "Вставьте ссылку подписки для подключения к Vantora",
           StatusMark::shield, StatusTone::neutral};
      break;
    case S::needsPermission:
      v = {"Требуется разрешение", "Подтвердите системный диалог Android для создания подключения",
           StatusMark::key, StatusTone::tertiary};
      break;
    case S::connecting:
      v = {"Подключение…", "Устанавливаем защищённое соединение…", StatusMark::sync, StatusTone::blue};
      break;
    case S::reconnecting:
      v = {"Подключение…", "Восстановление защищённого соединения после смены сети", StatusMark::sync,
           StatusTone::blue};
      break;
    case S::connected:
      // Connected alone is not shown as success: until the state is also healthy, the card says
      // the connection is being checked and has no timer.
      if (state.healthy) {
        v = {"Подключено", "Соединение проверено", StatusMark::check, StatusTone::green};
        // Must follow the assignment above, which replaces the whole view and clears the timer.
        v.timerStart = state.connectedSince;
      } else {
        v = {"Проверяем подключение…", "Проверка доступности интернета…", StatusMark::sync,
             StatusTone::neutral};
      }
      break;
    case S::degraded:
      v = {"Защищённое подключение недоступно",
           state.isLockdownEnabled ? "Системная защита блокирует прямое соединение"
                                   : "Трафик идёт напрямую. Повторные попытки выполняются автоматически",
           StatusMark::warning, StatusTone::amber};
      break;
    case S::disconnecting:
      v = {"Отключение…", "Остановка защищённого соединения", StatusMark::sync, StatusTone::neutral};
      break;
    case S::error:
      v = {"Защищённое подключение недоступно",
           state.errorMessage.value_or(
               "Не удалось соединиться с сервером. Проверьте сеть или подписку."),
           StatusMark::error, StatusTone::red};
      break;
  }
  // Each case assigned a whole new view and so reset the button to false; it has to be set again
  // here.
  v.networkSettingsButton = state.isLockdownEnabled;
  return v;
}

MobileConnectControlView ComposeMobileConnectControl(const MobileVpnState& state, WallTime now) {
  MobileConnectControlView v;
  const S s = state.status;
  // These three flags are set before the renewal branch, so an early return still carries them.
  v.busy = Busy(s);
  v.healthy = s == S::connected && state.healthy;
  v.warning = s == S::degraded || s == S::error;
  // Goes by the expiry time alone, not by the words of the error message. A connected or busy
  // state keeps its usual action, so the user can still disconnect or cancel.
  const bool renewal = state.isExpired(now) && s != S::connected && !v.busy;
  if (renewal) {
    v.label = "Продлить в боте";
    v.action = ConnectAction::renew;
    return v;
  }
  switch (s) {
    case S::disconnected: v.label = "Подключить"; v.action = ConnectAction::connect; break;
    case S::needsPermission: v.label = "Подключить"; v.action = ConnectAction::requestPermission; break;
    case S::connecting: v.label = "Отменить"; v.action = ConnectAction::cancelConnect; break;
    // Reads like a disconnect, but a reconnect is still an attempt under way, so the action is the
    // one that cancels connecting.
    case S::reconnecting: v.label = "Отключить"; v.action = ConnectAction::cancelConnect; break;
    case S::connected: v.label = "Отключить"; v.action = ConnectAction::disconnect; break;
    case S::degraded: v.label = "Повторить"; v.action = ConnectAction::retry; break;
    case S::disconnecting:
      v.label = "Отключение…";
      v.action = ConnectAction::none;
      v.enabled = false;
      break;
    // Same label as for degraded but another action: after an error a new connect is started.
    case S::error: v.label = "Повторить"; v.action = ConnectAction::connect; break;
  }
  return v;
}

std::optional<std::string> SanitizeNodeName(std::string_view name) {
  if (strings::TrimUnicodeSpace(name).empty()) return std::nullopt;
  const std::string lower = strings::LowerUnicode(name);
  // The backup words are tried first, so a name with words from both lists counts as backup:
  // "Primary backup" gives "Резервный сервер". The words are sought anywhere in the lower-cased
  // name, so they must be written in lower case here.
  for (const char* word : {"резерв", "backup", "xhttp", "vless"}) {
    if (lower.contains(word)) return "Резервный сервер";
  }
  // Some words are stems, so that "росси" finds "Россия" and "герман" finds "Германия".
  for (const char* word : {"основн", "primary", "hysteria", "hy2", "нидерланд", "netherlands",
                           "герман", "germany", "росси", "russia", "reality", "wireguard", "vpn"}) {
    if (lower.contains(word)) return "Основной сервер";
  }
  // The name is returned as given, outer spaces included; trimming served only the blank check.
  return std::string(name);
}

}  // namespace vantora::mobile
