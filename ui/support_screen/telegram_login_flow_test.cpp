// The messenger login flow over the real login client against a loopback HTTPS backend under both
// backend domains, its countdown and polling on a manual clock.
#include "ui/support_screen/telegram_login_flow.h"
#include "ui/support_screen/support_page.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <condition_variable>
#include <mutex>

#include "client/runtime/internal/context/done_signal.h"
#include "testing/support/due_time_clock.h"
#include "ui/testing/backend_test_support.h"

namespace vantora::ui::support_screen {
namespace {

using namespace std::chrono_literals;
using support::TelegramAuthService;
using vantora::testing::RecordedRequest;
using vantora::testing::Reply;
using State = TelegramLoginFlowController::FlowState;

// It names no expires_in, so the flow runs with the default lifetime, which the countdown test
// sees as 05:00.
constexpr char kStartOk[] =
    R"({"ok":true,"code":"c-1","login_url":"https://t.me/vantora_bot?start=c-1"})";
constexpr char kSubscription[] =
    R"({"ok":true,"subscription_url":"https://sub.vantora.app/sub/abcdef123456"})";

// Sets up a login that starts well and stays pending; a test changes the course by registering
// another reply for one path. The flow holds plain pointers to auth_ and clock_, so both are
// declared before flow_ and outlive it.
class TelegramLoginFlowTest : public support::testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    server_->Handle("POST", support::kLoginStartPath, Reply::Text(200, kStartOk));
    server_->Handle("GET", support::kLoginPollPath, Reply::Text(200, R"({"status":"pending"})"));
    server_->Handle("GET", support::kDeviceSubscriptionPath, Reply::Text(200, kSubscription));
    const support::BackendHttpOptions options{.trusted_ca_pem = ca_pem_,
                                              .connect_port = server_->port()};
    auth_ = std::make_unique<TelegramAuthService>(
        TelegramAuthService::Options{.execute = support::LoginExecutorWith(options)});
  }

  // Both callbacks answer at once, so the timers start within the start answer, and a save ends
  // within the subscription answer. A second call replaces the flow and the close spy, but stored_
  // and opened_ keep what earlier flows added.
  void Make(std::optional<QString> save_failure = std::nullopt) {
    flow_ = std::make_unique<TelegramLoginFlowController>(TelegramLoginFlowController::Options{
        .auth = auth_.get(),
        .onSubscriptionUrl =
            [this, save_failure](const QString& link, auto done) {
              stored_.push_back(link);
              done(save_failure);
            },
        .openUrl =
            [this](const QString& url, std::function<void()> done) {
              opened_.push_back(url);
              done();
            },
        .clock = &clock_,
    });
    closes_ = std::make_unique<QSignalSpy>(flow_.get(), &TelegramLoginFlowController::closeRequested);
  }
  // Starts the login and waits until it waits for the approval with both timers running.
  void StartWaiting() {
    // Taken before start() so that the two timers of this run are counted, also when the same flow
    // starts a second time. A flow that ends in an error starts neither, so the wait fails and
    // prints the state.
    const uint64_t timers = clock_.Started();
    flow_->start();
    ASSERT_TRUE(ui::testing::WaitUntil([&] {
      return flow_->flowState() != State::kStarting && clock_.Started() >= timers + 2;
    })) << flow_->state().toStdString();
    ASSERT_EQ(flow_->flowState(), State::kWaitingApproval);
  }
  // Moves the clock on by whole seconds, letting each second's timers run on the UI thread.
  void Seconds(int n) {
    // The clock moves in single seconds because each tick arms the next one only when it runs; one
    // jump of n seconds would not give n ticks.
    for (int i = 0; i < n; ++i) {
      clock_.Advance(1s);
      QCoreApplication::processEvents();
    }
  }
  size_t Requests(const char* path) const { return server_->RequestsTo(path).size(); }

  vantora::testing::DueTimeClock clock_;
  std::unique_ptr<TelegramAuthService> auth_;
  std::unique_ptr<TelegramLoginFlowController> flow_;
  std::unique_ptr<QSignalSpy> closes_;
  std::vector<QString> stored_;
  std::vector<QString> opened_;
};

TEST_F(TelegramLoginFlowTest, TheCountdownStartsAtFiveMinutesAndTurnsRedUnderOne) {
  Make();
  StartWaiting();
  EXPECT_EQ(opened_, std::vector<QString>{QStringLiteral("https://t.me/vantora_bot?start=c-1")});
  EXPECT_EQ(flow_->timerText(), QStringLiteral("05:00"));
  EXPECT_FALSE(flow_->timerWarning());
  Seconds(1);
  EXPECT_EQ(flow_->timerText(), QStringLiteral("04:59"));
  // 299 seconds are left after the first tick, and 239 more ticks leave 60.
  Seconds(239);
  EXPECT_EQ(flow_->timerText(), QStringLiteral("01:00"));
  // The warning begins at 59, so a full minute is still without it.
  EXPECT_FALSE(flow_->timerWarning());
  Seconds(1);
  EXPECT_EQ(flow_->timerText(), QStringLiteral("00:59"));
  EXPECT_TRUE(flow_->timerWarning());
  // The hint names this device.
  EXPECT_TRUE(flow_->approvalHint().endsWith(TelegramAuthService::defaultDeviceName() +
                                             QStringLiteral("».")));
  // The last second ends the login with the five-minute text whatever the lifetime was.
  Seconds(59);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return flow_->flowState() == State::kError; }));
  EXPECT_EQ(flow_->errorText(),
            QStringLiteral("Срок действия ссылки для входа истёк (5 минут). Нажмите «Попробовать снова»."));
  // The expiring tick sets the remaining time to zero itself, as it does not go through the
  // decrement.
  EXPECT_EQ(flow_->timerText(), QStringLiteral("00:00"));
  EXPECT_EQ(TelegramLoginFlowController::formatTimer(61), QStringLiteral("01:01"));
}

TEST_F(TelegramLoginFlowTest, AStartAnswerOfTheWrongKindIsAConnectionError) {
  struct Row {
    const char* reply;
    int status;
    const char* error;
  };
  // A quoted expires_in spoils an otherwise good answer, a plain refusal without a text gets the
  // general one, and a failed HTTP status shows its number.
  const std::vector<Row> rows = {
      {R"({"ok":true,"code":"c","login_url":"u","expires_in":"300"})", 200,
       "Ошибка подключения к серверу авторизации"},
      {R"({"ok":false})", 200, "Не удалось начать вход"},
      {"{}", 500, "Ошибка сервера (500)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    server_->Handle("POST", support::kLoginStartPath, Reply::Text(row.status, row.reply));
    Make();
    flow_->start();
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return flow_->flowState() == State::kError; }));
    EXPECT_EQ(flow_->errorText(), QString::fromUtf8(row.error));
    // The list is not cleared between rows, so this holds for all rows run so far: a failed start
    // returns before the link is opened.
    EXPECT_TRUE(opened_.empty());
  }
}

TEST_F(TelegramLoginFlowTest, TwoConfirmedPollsInFlightFetchTheSubscriptionOnce) {
  // Each poll is held until a second one has arrived; then both answer "confirmed".
  std::mutex mu;
  std::condition_variable cv;
  int polls = 0;
  // The second arrival raises polls to 2 and wakes the first, so both answers leave together. The
  // wait is cut into 50 ms pieces so that a held handler also notices when its context ends.
  server_->Handle("GET", support::kLoginPollPath,
                  [&](const RecordedRequest&, const Context& ctx) {
                    std::unique_lock lock(mu);
                    ++polls;
                    cv.notify_all();
                    while (polls < 2 && !ctx.Done()) cv.wait_for(lock, 50ms);
                    return Reply::Text(200, R"({"status":"confirmed","device_token":"tok-1"})");
                  });
  Make();
  StartWaiting();
  Seconds(2);  // the first poll
  // The first poll must have reached the server before the clock moves on, or the two might not
  // overlap.
  ASSERT_TRUE(server_->WaitForRequests(2));  // the start and the first poll
  Seconds(2);  // the second, while the first is held
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return !stored_.empty() && closes_->count() > 0; }));
  // Both answers are in before the count is taken.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return auth_->findChildren<QObject*>().isEmpty(); }));
  EXPECT_EQ(Requests(support::kLoginPollPath), 2u);
  // The first confirmed answer moves the flow out of the approval wait, and the second is dropped
  // by the state check in Poll().
  EXPECT_EQ(Requests(support::kDeviceSubscriptionPath), 1u);
  EXPECT_EQ(stored_, std::vector<QString>{QStringLiteral("https://sub.vantora.app/sub/abcdef123456")});
  EXPECT_EQ(closes_->count(), 1);
  // The token from the poll answer has to come back as the bearer token of the subscription
  // request.
  for (const RecordedRequest& r : server_->RequestsTo(support::kDeviceSubscriptionPath)) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  }
  // No timer runs on.
  const uint64_t timers = clock_.Started();
  // Four seconds would be enough for four ticks and two polls, and each would start a timer again
  // and raise the count.
  Seconds(4);
  EXPECT_EQ(clock_.Started(), timers);
}

TEST_F(TelegramLoginFlowTest, PollAnswersEndTheLoginWithTheirText) {
  struct Row {
    const char* reply;
    const char* error;
  };
  // An expired code shows the flow's own text and ignores the server's "code gone", while a
  // rejection prefers the server's text and falls back to the flow's own when there is none.
  const std::vector<Row> rows = {
      {R"({"status":"expired","error":"code gone"})", "Срок действия кода истёк. Попробуйте снова."},
      {R"({"status":"rejected","error":"Отклонено на другом устройстве"})",
       "Отклонено на другом устройстве"},
      {R"({"status":"rejected"})", "Вход отклонён в Telegram"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    server_->Handle("GET", support::kLoginPollPath, Reply::Text(200, row.reply));
    Make();
    StartWaiting();
    // The poll step is two seconds, so this sends exactly the first poll.
    Seconds(2);
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return flow_->flowState() == State::kError; }));
    EXPECT_EQ(flow_->errorText(), QString::fromUtf8(row.error));
  }
  // A failed save is shown, and the login can start again.
  server_->Handle("GET", support::kLoginPollPath,
                  Reply::Text(200, R"({"status":"confirmed","device_token":"t"})"));
  // The sink reports this text as its failure, and the flow puts its own prefix before it.
  Make(QStringLiteral("Неверный формат ссылки"));
  StartWaiting();
  Seconds(2);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return flow_->flowState() == State::kError; }));
  EXPECT_EQ(flow_->errorText(), QStringLiteral("Ошибка сохранения: Неверный формат ссылки"));
  // A failed save must leave the view open, since the error is shown there.
  EXPECT_EQ(closes_->count(), 0);
  // The same flow starts again without Make(), which shows that start() leaves the error state and
  // gives back the full lifetime instead of what the first run had left.
  StartWaiting();
  EXPECT_EQ(flow_->timerText(), QStringLiteral("05:00"));
}

// With 1 second left the first tick finds nothing to count down and expires the login, a second
// before the first poll would be due. The empty link also takes the path that starts the timers
// without calling openUrl.
TEST_F(TelegramLoginFlowTest, ALifetimeOfOneSecondEndsAtTheFirstTick) {
  server_->Handle("POST", support::kLoginStartPath,
                  Reply::Text(200, R"({"ok":true,"code":"c","login_url":"","expires_in":1})"));
  Make();
  StartWaiting();
  EXPECT_TRUE(opened_.empty()) << "an empty link is not opened";
  Seconds(1);
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return flow_->flowState() == State::kError; }));
  EXPECT_EQ(flow_->errorText(),
            QStringLiteral("Срок действия ссылки для входа истёк (5 минут). Нажмите «Попробовать снова»."));
}

TEST_F(TelegramLoginFlowTest, AnAnswerAfterTheViewWentAwayChangesNothing) {
  const DoneSignal release;
  // The poll is held until the test fires the signal, so its confirmed answer can arrive only
  // after dispose().
  server_->Handle("GET", support::kLoginPollPath,
                  [release](const RecordedRequest&, const Context& ctx) {
                    IgnoreError(release.Wait(ctx));
                    return Reply::Text(200, R"({"status":"confirmed","device_token":"t"})");
                  });
  Make();
  StartWaiting();
  Seconds(2);
  // The start and the poll make two requests. Disposing before the poll is out would leave no late
  // answer to test.
  ASSERT_TRUE(server_->WaitForRequests(2));
  flow_->dispose();
  release.Fire();
  // Waits until the service has no request objects left, so the checks below run after the late
  // answer and do not pass merely because it was still on its way.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return auth_->findChildren<QObject*>().isEmpty(); }));
  // dispose() leaves the state as it was; a handled answer would have moved it to fetching the
  // subscription.
  EXPECT_EQ(flow_->flowState(), State::kWaitingApproval);
  EXPECT_EQ(Requests(support::kDeviceSubscriptionPath), 0u);
  EXPECT_TRUE(stored_.empty());
}

// Opening the login fails when its flow cannot be made (the factory throws or makes none) or its
// sheet cannot: each failure is told once with its text, and no flow is left open.
TEST(TelegramLoginLauncherTest, AFlowOrSheetThatCannotBeMadeIsToldAndLeavesNoFlow) {
  int made = 0;
  bool throws = true;
  // The factory goes through three stages: it throws while throws is set, then makes one flow, and
  // returns null from the next call on, because made is then above zero.
  TelegramLoginLauncher launcher([&]() -> std::unique_ptr<TelegramLoginFlowController> {
    if (throws) throw std::runtime_error("no backend service");
    if (made++ > 0) return nullptr;
    return std::make_unique<TelegramLoginFlowController>(TelegramLoginFlowController::Options{
        .openUrl = [](const QString&, std::function<void()> done) { done(); }});
  });
  QSignalSpy failed(&launcher, &TelegramLoginLauncher::openFailed);

  launcher.open();
  ASSERT_EQ(failed.count(), 1);
  // The text of the thrown exception reaches the signal unchanged. takeFirst() also empties the
  // spy, so the count starts from zero for the next stage.
  EXPECT_EQ(failed.takeFirst().at(0).toString().toStdString(), "no backend service");
  EXPECT_EQ(launcher.flow(), nullptr);

  throws = false;
  launcher.open();
  ASSERT_NE(launcher.flow(), nullptr);
  EXPECT_EQ(failed.count(), 0);
  // Stands in for the view's report that the sheet failed; the flow that open() made has to go
  // with it.
  launcher.sheetFailed(QStringLiteral("sheet broken"));
  EXPECT_EQ(launcher.flow(), nullptr);
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.takeFirst().at(0).toString().toStdString(), "sheet broken");

  // made is 1 by now, so the factory returns null without throwing.
  launcher.open();
  EXPECT_EQ(launcher.flow(), nullptr);
  ASSERT_EQ(failed.count(), 1);
  // A null flow brings no text of its own, so the test asks only that some text is given.
  EXPECT_FALSE(failed.takeFirst().at(0).toString().isEmpty());
}

}  // namespace
}  // namespace vantora::ui::support_screen
