// The diagnostics console of the window program against the real network host in the tracked
// proxy mode, on a real X server. The host is the built `vantora-core --service-host` serving a
// test install opted into the tracked mode by the administrator's marker, with the Nimbar engine
// double as its proxy core; the egress check reaches this test's HTTPS server on port 443 of a
// network namespace of its own. The user opens the console from the support page, adds a Nimbar
// profile through its dialog and starts the proxy; the host is then killed (SIGKILL) and started
// again. The console notices the new service run, and reopened it reads the operation from its
// resume record, shows its fate and releases the record on the new run's recovery proof: the
// record is gone and the host holds no tracked operation. Pictures in both themes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testing/window/xvfb_console_support.h"

namespace vantora::window {
namespace {

using namespace console_test;

// The console's own texts.
constexpr char kRecordNote[] =
    "Сохранена незавершённая операция. Новый запуск заблокирован до подтверждённой остановки. "
    "Повторный запуск приложения запись не сбрасывает.";
constexpr char kServiceChanged[] =
    "Служба перезапущена. Старую запись нельзя автоматически перенести или удалить.";
constexpr char kStartUnconfirmed[] =
    "Остановка или исходный запуск не подтверждены; новый запуск заблокирован";
constexpr char kReleased[] =
    "Запись снята по подтверждению остановки. Это не проверка подключения. Если запуск ещё "
    "заблокирован, откройте приложение заново.";

TEST_P(XvfbConsoleTest, ProxyStartedInTheConsoleIsReleasedFromItsRecordAfterTheHostIsKilled) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const std::string first_epoch = epoch_;
  ASSERT_NO_FATAL_FAILURE(StartWindow());
  ASSERT_TRUE(window_->ClickControl("Поддержка")) << Logs();
  ASSERT_NO_FATAL_FAILURE(OpenConsole());
  // The tracked console: no plain engine start, nothing held.
  EXPECT_FALSE(Showing("Запустить engine"));
  EXPECT_FALSE(Showing(kRecordNote));

  // A Nimbar profile through the dialog: the server and key typed, the rest as offered.
  ASSERT_TRUE(Press("Добавить Nimbar")) << Logs();
  ASSERT_TRUE(TypeInto("Сервер (IPv4 или домен)", "127.0.0.1")) << Logs();
  // The key's masked field is not offered by name: Tab leads there past the port.
  ASSERT_TRUE(desktop_->x().Key(kConsoleTabKey) && desktop_->x().Key(kConsoleTabKey));
  ASSERT_TRUE(Type(kTypedKey)) << Logs();
  ASSERT_TRUE(PressInDialog("Сохранить профиль", "Отмена")) << Logs();
  ASSERT_TRUE(Shows("Сохранённых профилей: 1", kTrackedHostLimitMs)) << Logs();

  // Started from the console: a durable tracked operation of the first run, its proxy ready.
  ASSERT_TRUE(Press("Запустить и проверить локальный прокси")) << Logs();
  // Ready, or the start held unconfirmed: the host's log says why.
  EXPECT_TRUE(
      WaitUntil([&] { return Showing("Локальный прокси доступен") || Showing(kStartUnconfirmed); },
                kTrackedHostLimitMs));
  ASSERT_TRUE(Shows("Локальный прокси доступен")) << Operation(first_epoch) << Logs();
  EXPECT_TRUE(Shows("Прокси доступен — проверяется автоматически")) << Logs();
  EXPECT_TRUE(Shows(kRecordNote)) << Logs();
  const json slot = ResumeSlot();
  ASSERT_EQ(slot.value("present", false), true) << slot.dump();
  const json handle = slot.value("handle", json::object());
  EXPECT_EQ(handle.value("hostEpoch", ""), first_epoch);
  const std::string operation = handle.value("operationId", "");
  ASSERT_EQ(operation.size(), 32u) << slot.dump();
  const json running = Ask("status", first_epoch);
  EXPECT_EQ(running.value("state", ""), "proxy_ready") << running.dump();
  EXPECT_EQ(running.value("proxyOperationId", ""), operation) << running.dump();
  EXPECT_GE(CoresRunning(), 1);
  Picture("Локальный прокси доступен", "proxy-ready");

  // The host dies; its job takes the proxy core with it. The next run starts.
  KillHost();
  EXPECT_TRUE(WaitUntil([&] { return CoresRunning() == 0; }, kTrackedHostLimitMs));
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // The open console's status polls meet the new run.
  ASSERT_TRUE(Shows(kServiceChanged, kTrackedHostLimitMs)) << Logs();

  // Opened again, the console reads the operation from its resume record: held, starts blocked,
  // and the record's service run is gone.
  // The header's back arrow stays in view over the page.
  ASSERT_TRUE(window_->ClickControl("Назад")) << Logs();
  ASSERT_TRUE(WaitUntil([&] { return !Showing(kTrackedNote); }, kConsoleStepLimitMs)) << Logs();
  ASSERT_NO_FATAL_FAILURE(OpenConsole());
  ASSERT_TRUE(Shows(kRecordNote)) << Logs();
  ASSERT_TRUE(Shows("Подключить и проверить")) << Logs();
  ASSERT_TRUE(Press("Проверить незавершённый запуск")) << Logs();
  ASSERT_TRUE(Shows(kServiceChanged, kTrackedHostLimitMs)) << Logs();
  Picture("Проверить незавершённый запуск", "record-after-restart");

  // Released on the new run's proof that the operation was closed.
  ASSERT_TRUE(Press("Проверить подтверждение и снять запись")) << Logs();
  ASSERT_TRUE(Shows(kReleased, kTrackedHostLimitMs)) << Logs();
  EXPECT_TRUE(WaitUntil([&] { return !Showing(kRecordNote); }, kConsoleStepLimitMs));
  Picture(kReleased, "record-released");

  const json after = ResumeSlot();
  EXPECT_EQ(after.value("ok", false), true) << after.dump();
  EXPECT_EQ(after.value("present", true), false) << after.dump();
  const json idle = Ask("status", epoch_);
  EXPECT_EQ(idle.value("state", ""), "idle") << idle.dump();
  EXPECT_FALSE(idle.contains("proxyOperationId")) << idle.dump();
  const json proof =
      Ask("lookup_proxy_recovery", epoch_,
          json{{"hostEpoch", first_epoch}, {"requestKey", handle.value("requestKey", "")}}.dump());
  const json fate = proof.value("diagnostic", json::object());
  EXPECT_EQ(fate.value("outcome", ""), "closed") << proof.dump();
  EXPECT_EQ(fate.value("operationId", ""), operation) << proof.dump();
  EXPECT_EQ(CoresRunning(), 0);
}

INSTANTIATE_TEST_SUITE_P(Themes, XvfbConsoleTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Dark" : "Light");
                         });

}  // namespace
}  // namespace vantora::window
