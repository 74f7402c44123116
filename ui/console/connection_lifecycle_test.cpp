/*
 * Checks ConnectionLifecycle against scripted controls whose replies the test completes by hand,
 * so the state can be examined while an operation is still pending. PlainControl serves the start
 * and stop paths, ReleasingControl those that need the release of a recovery record, and their
 * call counts show what really reached the control. The last two tests check the texts shown for
 * statuses and for startup failures.
 */
#include "ui/console/connection_lifecycle.h"

#include <gtest/gtest.h>

#include "testing/console/console_test_support.h"
#include "testing/console/scripted_control.h"

namespace vantora::ui::console {
namespace {

using testing::Await;
using testing::PlainControl;
using testing::ReleasingControl;

const HostStatus kIdle = HostStatus::Succeeded("idle");

TEST(ConnectionLifecycleTest, SecondStopSharesTheFirst) {
  auto control = std::make_shared<PlainControl>();
  ConnectionLifecycle lifecycle(control);
  Task<HostStatus> first = lifecycle.stop();
  Task<HostStatus> second = lifecycle.stop();
  // Equal tasks mean the same operation was handed out twice, not merely two equal results.
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(lifecycle.stopPending());
  // Refused on two grounds: the stop is pending, and it set the block when it was asked.
  EXPECT_FALSE(lifecycle.canStart());
  control->Complete("stopAndVerify", kIdle);
  EXPECT_TRUE(Await(second)->ok);
  // Two callers, but one request to the control.
  EXPECT_EQ(control->calls["stopAndVerify"], 1);
  EXPECT_FALSE(lifecycle.stopPending());
  EXPECT_FALSE(lifecycle.blocked());
  EXPECT_TRUE(lifecycle.canStart());
}

TEST(ConnectionLifecycleTest, StopDuringAStartWaitsAndTheStartHearsOfIt) {
  auto control = std::make_shared<PlainControl>();
  ConnectionLifecycle lifecycle(control);
  Task<HostStatus> start = lifecycle.start("{}", /*connect=*/true);
  EXPECT_FALSE(lifecycle.canStart());
  Task<HostStatus> stop = lifecycle.stop();
  EXPECT_EQ(control->calls["stopAndVerify"], 0);  // not before the start ended
  control->Complete("connectProfile", HostStatus::Succeeded("proxy_ready"));
  // The control reported "proxy_ready", yet the caller hears of the stop, because the stop was
  // pending when the reply arrived.
  EXPECT_EQ(Await(start)->error, "stop_requested");
  // The end of the start is what lets the waiting stop go on, so the count moves from 0 to 1 here.
  EXPECT_EQ(control->calls["stopAndVerify"], 1);
  control->Complete("stopAndVerify", kIdle);
  EXPECT_TRUE(Await(stop)->ok);
}

TEST(ConnectionLifecycleTest, StartThatFailedKeepsTheBlockAfterAConfirmedStop) {
  auto control = std::make_shared<PlainControl>();
  ConnectionLifecycle lifecycle(control);
  Task<HostStatus> start = lifecycle.start("{}", /*connect=*/false);
  // A Failure stands for a start whose outcome is unknown. A HostStatus::Failed reply would be
  // passed to the caller without setting the block.
  control->Complete("startProfile", Failure(ErrorKind::kTimeout, "host_request_timeout"));
  Outcome<HostStatus> started = Await(start);
  ASSERT_FALSE(started);
  EXPECT_TRUE(lifecycle.blocked());
  Task<HostStatus> stop = lifecycle.stop();
  control->Complete("stopAndVerify", kIdle);
  // The same "idle" reply confirms a stop in the first test; here the uncertain start turns it
  // into an error.
  EXPECT_EQ(Await(stop)->error, "start_reply_unconfirmed");
  EXPECT_TRUE(lifecycle.blocked());
  EXPECT_FALSE(lifecycle.canStart());
  // Nothing but a confirmed release clears it, and a plain control has none.
  EXPECT_EQ(Await(lifecycle.releaseClosedRecoveryRecord())->error, "connection_operation_blocked");
  // count() looks the key up without inserting it, so 0 means the control was not asked.
  EXPECT_EQ(control->calls.count("releaseClosedRecoveryRecord"), 0u);
  // A refused start is a status with an error, not a failed outcome, so it can be read through
  // Await without a check.
  EXPECT_EQ(Await(lifecycle.start("{}", true))->error, "connection_operation_blocked");
  EXPECT_EQ(control->calls["connectProfile"], 0);
}

TEST(ConnectionLifecycleTest, StopReplies) {
  struct Case {
    const char* name;
    Outcome<HostStatus> reply;
    std::optional<std::string> error;  // none: confirmed
  };
  // An "idle" reply is the only one that confirms. "stopping" is accepted but not finished, a
  // refusal keeps the control's own code, and a thrown failure is replaced by "stop_unconfirmed".
  const std::vector<Case> cases = {
      {"idle", kIdle, std::nullopt},
      {"stopping", HostStatus::Succeeded("stopping"), "stop_unconfirmed"},
      {"refused", HostStatus::Failed("host_stopping"), "host_stopping"},
      {"thrown", Failure(ErrorKind::kTimeout, "host_request_timeout"), "stop_unconfirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = std::make_shared<PlainControl>();
    ConnectionLifecycle lifecycle(control);
    Task<HostStatus> stop = lifecycle.stop();
    control->Complete("stopAndVerify", c.reply);
    Outcome<HostStatus> result = Await(stop);
    // Holds for the thrown case too, because the stop turns a failed reply into a status.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error, c.error);
    // The block must be gone exactly when there is no error.
    EXPECT_EQ(lifecycle.blocked(), c.error.has_value());
  }
}

TEST(ConnectionLifecycleTest, ConfirmedReleaseClearsTheBlockOfAnUncertainStart) {
  auto control = std::make_shared<ReleasingControl>();
  ConnectionLifecycle lifecycle(control);
  Task<HostStatus> start = lifecycle.start("{}", true);
  // Leaves both the block and the uncertain start behind, which a confirmed stop could not clear.
  control->Complete("connectProfile", Failure(ErrorKind::kStart, "x"));
  ASSERT_FALSE(Await(start));
  Task<HostStatus> release = lifecycle.releaseClosedRecoveryRecord();
  // Asked again while pending, the release returns the same task, as a second stop does.
  EXPECT_TRUE(lifecycle.releaseClosedRecoveryRecord() == release);
  // A stop is refused while a release is pending, whereas a stop asked during a start waits for
  // it.
  EXPECT_EQ(Await(lifecycle.stop())->error, "connection_operation_blocked");
  control->Complete("releaseClosedRecoveryRecord",
                    HostStatus::Succeeded("recovery_record_released"));
  EXPECT_EQ(Await(release)->state, "recovery_record_released");
  EXPECT_FALSE(lifecycle.blocked());
  // True only if the release cleared the block and the control itself admits a start.
  EXPECT_TRUE(lifecycle.canStart());
  EXPECT_EQ(control->calls["releaseClosedRecoveryRecord"], 1);
}

TEST(ConnectionLifecycleTest, ReleaseIsUnconfirmedWhileTheControlCannotStart) {
  auto control = std::make_shared<ReleasingControl>();
  // The reply below is the confirming one, so this flag alone must make the release unconfirmed.
  control->can_start = false;
  ConnectionLifecycle lifecycle(control);
  Task<HostStatus> release = lifecycle.releaseClosedRecoveryRecord();
  control->Complete("releaseClosedRecoveryRecord",
                    HostStatus::Succeeded("recovery_record_released"));
  EXPECT_EQ(Await(release)->error, "closure_release_unconfirmed");
}

TEST(ConnectionLabelTest, ErrorsComeBeforeStates) {
  struct Case {
    HostStatus status;
    const char* text;
  };
  // The first row is `ok` but carries an error, and the error's text wins. The row with `ok` false
  // and state "idle" has no error, yet must not be shown as a confirmed stop; it shares its text
  // with "degraded".
  const std::vector<Case> cases = {
      {HostStatus{.ok = true, .error = "stop_unconfirmed"},
       "Остановка или исходный запуск не подтверждены; новый запуск заблокирован"},
      {HostStatus::Failed("start_reply_unconfirmed"),
       "Остановка или исходный запуск не подтверждены; новый запуск заблокирован"},
      {HostStatus::Failed("host_epoch_mismatch"),
       "Служба перезапущена. Старую запись нельзя автоматически перенести или удалить."},
      {HostStatus::Failed("proxy_recovery_orphan"),
       "Служба не нашла исходную операцию. Это не доказательство очистки; запись сохранена."},
      {HostStatus::Failed("resume_storage_unconfirmed"),
       "Сохранение записи восстановления не подтверждено. Новый запуск заблокирован."},
      {HostStatus{.ok = false, .state = "idle"}, "Доступность прокси не подтверждена"},
      {kIdle, "Прокси остановлен — состояние подтверждено"},
      {HostStatus::Succeeded("proxy_ready"), "Прокси доступен — проверяется автоматически"},
      {HostStatus::Succeeded("tun_stopped"), "Подключение остановлено"},
      {HostStatus::Succeeded("degraded"), "Доступность прокси не подтверждена"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectionLabel(c.status), QString::fromUtf8(c.text));
  }
  EXPECT_EQ(ProxyRecoveryStatus{"unknown"}.label(),
            QString::fromUtf8(
                "Исходную операцию проверить не удалось. Не удаляйте запись восстановления."));
}

TEST(StartupFailureTextTest, CodesShareTheirTexts) {
  // The codes fall into groups with one text each: two for an unavailable service and three for a
  // busy one.
  const QString unavailable = startupFailureText(TrackedError("service_unavailable"));
  EXPECT_EQ(startupFailureText(TrackedError("service_request_unconfirmed")), unavailable);
  const QString busy = startupFailureText(TrackedError("service_not_idle"));
  EXPECT_EQ(startupFailureText(TrackedError("operation_owner_missing")), busy);
  EXPECT_EQ(startupFailureText(TrackedError("foreign_tun_session")), busy);
  // Without this, a single text for all five codes would pass the comparisons above.
  EXPECT_NE(busy, unavailable);
  // A failure that is not the tracked path's own (a child that could not start).
  EXPECT_EQ(startupFailureText({ErrorKind::kStart, "service_unavailable"}),
            QString::fromUtf8(
                "Не удалось прочитать запись восстановления. Новый запуск заблокирован."));
  EXPECT_EQ(startupFailureText(TrackedError("operation_blocked")),
            QString::fromUtf8("Не удалось безопасно открыть службу и запись восстановления. "
                              "Новый запуск заблокирован."));
}

}  // namespace
}  // namespace vantora::ui::console
