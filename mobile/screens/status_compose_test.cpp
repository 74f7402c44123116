/*
 * Checks what the home screen shows for a given controller state, comparing the status card, the
 * connect control and the node name with the expected Russian texts. States come from one helper
 * that sets a status and a subscription link, and each case then changes only the fields it is
 * about. Time is passed in as a fixed moment, so expiry and the timer do not depend on the clock
 * of the machine.
 */
#include "mobile/screens/status_compose.h"

#include <gtest/gtest.h>

namespace vantora::mobile {
namespace {

using S = MobileConnectionStatus;
// Any fixed moment would do; the tests only use times relative to it.
const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000));

// Health, lockdown, error text and expiry are left at their defaults, so a test sets just what it
// needs.
MobileVpnState State(S status) {
  MobileVpnState state;
  state.status = status;
  state.subscriptionUrl = "https://sub.example/s/t";
  return state;
}

TEST(MobileStatusCardTest, Table) {
  struct Case {
    MobileVpnState state;
    std::string title;
    std::string subtitle;
    StatusMark mark;
    StatusTone tone;
    bool network_button;
  };
  MobileVpnState no_link = State(S::disconnected);
  // A blank link, not a missing one: the card must still ask the user to insert a link.
  no_link.subscriptionUrl = " ";
  MobileVpnState healthy = State(S::connected);
  healthy.healthy = true;
  MobileVpnState lockdown = State(S::degraded);
  lockdown.isLockdownEnabled = true;
  MobileVpnState failed = State(S::error);
  failed.errorMessage = "error: tun";
  MobileVpnState expired_word = State(S::error);
  // Capitals on purpose, and no expiry time set, so only the lower-cased message can bring up the
  // expired card.
  expired_word.errorMessage = "Subscription EXPIRED";
  MobileVpnState expired = State(S::disconnected);
  // One second in the past is enough to count as expired, here without any error message.
  expired.subscriptionExpiresAt = kNow - std::chrono::seconds(1);
  // Copied after the expiry time was set, so it differs from the expired case only by its status
  // and shows that a connected state keeps its own card.
  MobileVpnState expired_connected = expired;
  expired_connected.status = S::connected;
  const std::string expired_title = "Подписка истекла";
  const std::string expired_text = "Срок действия подписки закончился. Продлите её в Telegram-боте Vantora";
  Case cases[] = {
      {State(S::disconnected), "Отключено", "Интернет работает напрямую без защиты Vantora", StatusMark::shield, StatusTone::neutral, false},
      {no_link, "Отключено", "Вставьте ссылку подписки для подключения к Vantora", StatusMark::shield, StatusTone::neutral, false},
      {State(S::needsPermission), "Требуется разрешение", "Подтвердите системный диалог Android для создания подключения", StatusMark::key, StatusTone::tertiary, false},
      {State(S::connecting), "Подключение…", "Устанавливаем защищённое соединение…", StatusMark::sync, StatusTone::blue, false},
      {State(S::reconnecting), "Подключение…", "Восстановление защищённого соединения после смены сети", StatusMark::sync, StatusTone::blue, false},
      {State(S::connected), "Проверяем подключение…", "Проверка доступности интернета…", StatusMark::sync, StatusTone::neutral, false},
      {healthy, "Подключено", "Соединение проверено", StatusMark::check, StatusTone::green, false},
      {State(S::degraded), "Защищённое подключение недоступно", "Трафик идёт напрямую. Повторные попытки выполняются автоматически", StatusMark::warning, StatusTone::amber, false},
      {lockdown, "Защищённое подключение недоступно", "Системная защита блокирует прямое соединение", StatusMark::warning, StatusTone::amber, true},
      {State(S::disconnecting), "Отключение…", "Остановка защищённого соединения", StatusMark::sync, StatusTone::neutral, false},
      {State(S::error), "Защищённое подключение недоступно", "Не удалось соединиться с сервером. Проверьте сеть или подписку.", StatusMark::error, StatusTone::red, false},
      {failed, "Защищённое подключение недоступно", "error: tun", StatusMark::error, StatusTone::red, false},
      {expired_word, expired_title, expired_text, StatusMark::error, StatusTone::error, false},
      {expired, expired_title, expired_text, StatusMark::error, StatusTone::error, false},
      {expired_connected, "Проверяем подключение…", "Проверка доступности интернета…", StatusMark::sync, StatusTone::neutral, false},
  };
  for (const Case& c : cases) {
    MobileStatusCardView v = ComposeMobileStatusCard(c.state, kNow);
    // Names the status and expected subtitle in a failure, since all rows share the checks below.
    SCOPED_TRACE(DebugText(c.state.status) + " " + c.subtitle);
    EXPECT_EQ(v.title, c.title);
    EXPECT_EQ(v.subtitle, c.subtitle);
    EXPECT_EQ(v.mark, c.mark);
    EXPECT_EQ(v.tone, c.tone);
    // Only the lockdown row expects the button, which proves that it survives the replacement of
    // the view inside the switch.
    EXPECT_EQ(v.networkSettingsButton, c.network_button);
  }
  // The timer gets the start time itself, not the three minutes elapsed; without a known start a
  // healthy connection shows no timer.
  healthy.connectedSince = kNow - std::chrono::minutes(3);
  EXPECT_EQ(ComposeMobileStatusCard(healthy, kNow).timerStart, healthy.connectedSince);
  healthy.connectedSince.reset();
  EXPECT_FALSE(ComposeMobileStatusCard(healthy, kNow).timerStart);
}

TEST(MobileConnectControlTest, LabelsAndActions) {
  struct Case {
    S status;
    const char* label;
    ConnectAction action;
  } cases[] = {{S::disconnected, "Подключить", ConnectAction::connect},
               {S::needsPermission, "Подключить", ConnectAction::requestPermission},
               {S::connecting, "Отменить", ConnectAction::cancelConnect},
               {S::reconnecting, "Отключить", ConnectAction::cancelConnect},
               {S::connected, "Отключить", ConnectAction::disconnect},
               {S::degraded, "Повторить", ConnectAction::retry},
               {S::disconnecting, "Отключение…", ConnectAction::none},
               {S::error, "Повторить", ConnectAction::connect}};
  for (const Case& c : cases) {
    MobileConnectControlView v = ComposeMobileConnectControl(State(c.status), kNow);
    EXPECT_EQ(v.label, c.label) << DebugText(c.status);
    EXPECT_EQ(v.action, c.action) << DebugText(c.status);
    // Disconnecting is the one state in the table where the control cannot be pressed.
    EXPECT_EQ(v.enabled, c.status != S::disconnecting);
  }
  // The same expired subscription gives the renewal label after an error but leaves "Отключить"
  // while connected.
  MobileVpnState expired = State(S::error);
  expired.subscriptionExpiresAt = kNow - std::chrono::seconds(1);
  EXPECT_EQ(ComposeMobileConnectControl(expired, kNow).label, "Продлить в боте");
  expired.status = S::connected;
  EXPECT_EQ(ComposeMobileConnectControl(expired, kNow).label, "Отключить");
}

// Covers the four outcomes: a blank name gives none, backup wins over primary, a country stem is
// found inside a longer name, and an unknown name keeps its outer spaces.
TEST(MobileNodeNameTest, Wording) {
  EXPECT_FALSE(SanitizeNodeName("  "));
  EXPECT_EQ(SanitizeNodeName("Primary backup"), "Резервный сервер");
  EXPECT_EQ(SanitizeNodeName("Нидерланды-1"), "Основной сервер");
  EXPECT_EQ(SanitizeNodeName(" Tokyo 3 "), " Tokyo 3 ");
}

}  // namespace
}  // namespace vantora::mobile
