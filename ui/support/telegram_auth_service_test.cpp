// The messenger device login against a loopback HTTPS backend answering under both backend
// domains: the three requests as the backend receives them, and each kind of answer read into
// its result.
#include "ui/support/telegram_auth_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/faults.h"
#include "ui/testing/backend_test_support.h"

namespace vantora::ui::support {
namespace {

using namespace std::chrono_literals;
using vantora::testing::RecordedRequest;
using vantora::testing::Reply;

// Start, Poll and Fetch go through the public calls, the real executor and the loopback server.
// The tables of replies call the static readers directly and need no request.
class TelegramAuthServiceTest : public testing::BackendFixture {
 protected:
  TelegramAuthService& Service() {
    // Built on first use because the certificate and the port come from the fixture's server.
    // Later calls in the same test share this one service.
    if (!service_) {
      BackendHttpOptions options{.trusted_ca_pem = ca_pem_, .connect_port = server_->port()};
      service_ = std::make_unique<TelegramAuthService>(
          TelegramAuthService::Options{.execute = LoginExecutorWith(options)});
    }
    return *service_;
  }
  TelegramLoginStartResult Start() {
    return testing::Await<TelegramLoginStartResult>([&](auto done) { Service().startLogin(done); });
  }
  TelegramLoginPollResult Poll(const QString& code) {
    return testing::Await<TelegramLoginPollResult>([&](auto done) { Service().pollLogin(code, done); });
  }
  TelegramSubscriptionResult Fetch(const QString& token) {
    return testing::Await<TelegramSubscriptionResult>(
        [&](auto done) { Service().fetchSubscription(token, done); });
  }
  std::unique_ptr<TelegramAuthService> service_;
};

// Checks both directions of the exchange: the reply's fields in the result, then the request as
// the server recorded it.
TEST_F(TelegramAuthServiceTest, TheStartNamesThisDeviceWithoutTheClientHeader) {
  server_->Handle("POST", kLoginStartPath,
                  Reply::Text(200,
                              R"({"ok":true,"code":"c-1","login_url":"https://t.me/bot?start=c-1",)"
                              R"("expires_in":120,"bot_username":"vantora_bot"})",
                              "application/json"));
  const TelegramLoginStartResult r = Start();
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.code, QStringLiteral("c-1"));
  EXPECT_EQ(r.loginUrl, QStringLiteral("https://t.me/bot?start=c-1"));
  // 120 differs from the default of 300, so this shows that the value came from the reply.
  EXPECT_EQ(r.expiresIn, 120);
  const std::vector<RecordedRequest> sent = server_->RequestsTo(kLoginStartPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("Host"), DomainFallbackManager::primaryDomain().toStdString());
  // The default executor sends the headers of the request plus the content type; this holds the
  // client header out of login traffic.
  EXPECT_FALSE(sent[0].Header("X-Vantora-Client"));
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json; charset=utf-8");
  const std::string host = platform::PhysicalDnsHostName();
  // With an empty name the device would be called plain "Windows PC", without parentheses, and the
  // expected bodies below would not match.
  ASSERT_FALSE(host.empty());
  // Compared as parsed JSON first, so a wrong value shows up apart from a mere change in the
  // layout of the bytes.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body),
            nlohmann::json({{"device_name", "Windows PC (" + host + ")"}, {"platform", "windows"}}));
  // Exactly these bytes: the name first, compact.
  EXPECT_EQ(sent[0].body,
            "{\"device_name\":\"Windows PC (" + host + ")\",\"platform\":\"windows\"}");
}

// A host name the system cannot give names the device "Устройство", in the start's body too.
TEST_F(TelegramAuthServiceTest, AnUnreadableHostNameNamesTheDeviceDevice) {
  // The rule must still be in force when Start runs, since startLogin asks for the host name again
  // to build its body.
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule("host.name", 5, 1, 0)));
  EXPECT_EQ(TelegramAuthService::defaultDeviceName(), QStringLiteral("Устройство"));
  // The answer does not matter here, only the request body, so a bare refusal is enough.
  server_->Handle("POST", kLoginStartPath, Reply::Text(200, R"({"ok":false})", "application/json"));
  (void)Start();
  // Cleared only after Start has returned; leaving the rule in place would make the last check of
  // this test fail.
  ASSERT_TRUE(platform::ClearFaultRules("host.name"));
  const std::vector<RecordedRequest> sent = server_->RequestsTo(kLoginStartPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["device_name"], "Устройство");
  // The name is readable again, which shows that the text above came from the injected failure and
  // not from the machine itself.
  EXPECT_NE(TelegramAuthService::defaultDeviceName(), QStringLiteral("Устройство"));
}

// Covers the three outcomes of ReadStart: success, a field of the wrong kind, and a refusal with
// the backend's text or the fallback.
TEST_F(TelegramAuthServiceTest, StartRepliesAreReadStrictly) {
  struct Row {
    const char* reply;
    bool success;
    // 300 in each row: the only successful one has no `expires_in`, and a failed reply leaves the
    // default untouched.
    int expires_in;
    const char* error;  // null: none
  };
  const char* const kKind = "Ошибка подключения к серверу авторизации";
  // A wrong kind fails the reply even when `ok` is true and the needed fields are present, as the
  // row with "bot_username":1 shows. "ok":1 is treated differently: it is simply not true, so it
  // gives the fallback text and not the wrong-kind one.
  const std::vector<Row> rows = {
      {R"({"ok":true,"code":"c","login_url":"u"})", true, 300, nullptr},
      {R"({"ok":true,"code":"c","login_url":"u","expires_in":"300"})", false, 300, kKind},
      {R"({"ok":true,"code":"c","login_url":"u","expires_in":1.5})", false, 300, kKind},
      {R"({"ok":true,"code":7,"login_url":"u"})", false, 300, kKind},
      {R"({"ok":true,"code":"c","login_url":"u","bot_username":1})", false, 300, kKind},
      {R"({"ok":true,"code":"c"})", false, 300, "Не удалось начать вход"},
      {R"({"ok":true,"code":"c","error":"нет ссылки"})", false, 300, "нет ссылки"},
      {R"({"ok":1,"code":"c","login_url":"u"})", false, 300, "Не удалось начать вход"},
      {R"({"ok":false,"error":{"why":"busy"}})", false, 300, R"({"why":"busy"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    const TelegramLoginStartResult r =
        TelegramAuthService::ReadStart(nlohmann::json::parse(row.reply));
    EXPECT_EQ(r.success, row.success);
    EXPECT_EQ(r.expiresIn, row.expires_in);
    EXPECT_EQ(r.error, row.error ? std::optional(QString::fromUtf8(row.error)) : std::nullopt);
    // Several failing rows do carry a code or a link; neither may leak into a failed result.
    if (!r.success) {
      EXPECT_TRUE(r.code.isEmpty() && r.loginUrl.isEmpty());
    }
  }
}

// The first half sends two polls through the server to check the query and the status handling;
// the table then feeds replies straight to ReadPoll.
TEST_F(TelegramAuthServiceTest, PollsCarryTheTrimmedCodeAndReadEachStatus) {
  server_->Handle("GET", kLoginPollPath, [](const RecordedRequest& request) {
    // Matches the raw query, so a code left untrimmed or unencoded would get the 401 below instead
    // of the token.
    if (request.query == "code=a%20b%26c") {
      return Reply::Text(200, R"({"status":"confirmed","device_token":"tok"})");
    }
    // The body claims a confirmed login on purpose: if it were read despite the 401, the `denied`
    // checks would fail.
    return Reply::Text(401, R"({"status":"confirmed"})");
  });
  // Blanks at both ends are trimmed, while the inner space and the & must survive as %20 and %26.
  const TelegramLoginPollResult confirmed = Poll(QStringLiteral("  a b&c \n"));
  EXPECT_TRUE(confirmed.success);
  EXPECT_EQ(confirmed.status, TelegramLoginPollStatus::kConfirmed);
  EXPECT_EQ(confirmed.deviceToken, QStringLiteral("tok"));
  EXPECT_FALSE(server_->RequestsTo(kLoginPollPath).at(0).Header("X-Vantora-Client"));
  // Any status outside 2xx is the executor's own error, whatever the body said.
  const TelegramLoginPollResult denied = Poll(QStringLiteral("other"));
  EXPECT_FALSE(denied.success);
  EXPECT_EQ(denied.status, TelegramLoginPollStatus::kError);
  EXPECT_EQ(denied.error, QStringLiteral("Устройство не авторизовано или отвязано"));

  struct Row {
    const char* reply;
    TelegramLoginPollStatus status;
    bool success;
    const char* error;
    // False in every row, including the confirmed one without a token; the case with a token is
    // the request above.
    bool token;
  };
  using S = TelegramLoginPollStatus;
  // An unknown or absent status gives kError with the unknown-status text. A status or token of
  // the wrong kind gives kError with the connection text, even where the status itself says
  // confirmed.
  const std::vector<Row> rows = {
      {R"({"status":"pending"})", S::kPending, true, nullptr, false},
      {R"({"status":"confirmed"})", S::kConfirmed, true, nullptr, false},
      {R"({"status":"rejected"})", S::kRejected, false, "Вход отклонён в Telegram", false},
      {R"({"status":"rejected","error":"Отклонено вручную"})", S::kRejected, false,
       "Отклонено вручную", false},
      {R"({"status":"expired"})", S::kExpired, false, "Срок действия кода истёк", false},
      {R"({"status":"waiting"})", S::kError, false, "Неизвестный статус ответа", false},
      {R"({})", S::kError, false, "Неизвестный статус ответа", false},
      {R"({"status":"confirmed","device_token":5})", S::kError, false, "Ошибка связи с сервером",
       false},
      {R"({"status":["pending"]})", S::kError, false, "Ошибка связи с сервером", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    const TelegramLoginPollResult r = TelegramAuthService::ReadPoll(nlohmann::json::parse(row.reply));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.success, row.success);
    EXPECT_EQ(r.error, row.error ? std::optional(QString::fromUtf8(row.error)) : std::nullopt);
    // For the row with "device_token":5 this also shows that a token of the wrong kind is not
    // converted to text.
    EXPECT_EQ(r.deviceToken.has_value(), row.token);
  }
}

// Covers the request with its full reply, then the empty token, then the replies that lack a field
// or hold an odd one.
TEST_F(TelegramAuthServiceTest, TheSubscriptionIsFetchedWithTheBearerToken) {
  server_->Handle("GET", kDeviceSubscriptionPath,
                  Reply::Text(200,
                              R"({"ok":true,"subscription_url":"https://sub.example/s/1",)"
                              R"("expires_at":"2027-01-31T10:00:00Z","days_left":47,)"
                              R"("device_name":"Windows PC","platform":"windows"})"));
  // The blanks around the token must be gone from the Authorization header checked below, where
  // one space alone separates it from "Bearer".
  const TelegramSubscriptionResult r = Fetch(QStringLiteral(" tok-1 "));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.subscriptionUrl, QStringLiteral("https://sub.example/s/1"));
  // An assertion that stops the test, because the next line dereferences the optional.
  ASSERT_TRUE(r.expiresAt);
  // Converted to UTC first, so the comparison is made on the same clock as the Z in the reply.
  EXPECT_EQ(r.expiresAt->toUTC(), QDateTime(QDate(2027, 1, 31), QTime(10, 0), Qt::UTC));
  EXPECT_EQ(r.daysLeft, 47);
  EXPECT_EQ(r.deviceName, QStringLiteral("Windows PC"));
  const std::vector<RecordedRequest> sent = server_->RequestsTo(kDeviceSubscriptionPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(sent[0].Header("X-Vantora-Client"));
  // An empty token asks nothing.
  EXPECT_EQ(Fetch(QStringLiteral("  ")).error, QStringLiteral("Токен устройства не может быть пустым"));
  // Still the one request from the first fetch, so the blank token was answered without reaching
  // the server.
  EXPECT_EQ(server_->RequestsTo(kDeviceSubscriptionPath).size(), 1u);

  struct Row {
    const char* reply;
    bool success;
    bool expires;
    const char* error;
  };
  // An expiry that does not parse is tolerated, whereas "days_left" given as a string fails the
  // reply although the link is there.
  const std::vector<Row> rows = {
      {R"({"ok":true,"subscription_url":"s","expires_at":"soon"})", true, false, nullptr},
      {R"({"ok":true})", false, false, "Не удалось получить данные подписки"},
      {R"({"ok":false,"error":"Подписка не найдена"})", false, false, "Подписка не найдена"},
      {R"({"ok":true,"subscription_url":"s","days_left":"47"})", false, false,
       "Ошибка получения подписки"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    const TelegramSubscriptionResult s =
        TelegramAuthService::ReadSubscription(nlohmann::json::parse(row.reply));
    EXPECT_EQ(s.success, row.success);
    // False in each row: "soon" is the only expiry given, and it does not parse.
    EXPECT_EQ(s.expiresAt.has_value(), row.expires);
    EXPECT_EQ(s.error, row.error ? std::optional(QString::fromUtf8(row.error)) : std::nullopt);
  }
}

// Separates the failures that share the network text from those that have their own.
TEST_F(TelegramAuthServiceTest, TransportFailuresAndOddBodiesAreTheNetworkError) {
  const QString network = QStringLiteral("Сетевая ошибка: проверьте подключение к интернету");
  // A 2xx answer that is not JSON.
  server_->Handle("POST", kLoginStartPath, Reply::Text(200, "<html>ok</html>"));
  // The server did answer here; the text is the same as for a lost connection because the body
  // could not be parsed.
  EXPECT_EQ(Start().error, network);
  // JSON that is not an object reads as an empty reply.
  server_->Handle("POST", kLoginStartPath, Reply::Text(200, "[1,2]"));
  // The start's own fallback: [1,2] is valid JSON, so it becomes an empty object and ReadStart
  // finds no `error` in it.
  EXPECT_EQ(Start().error, QStringLiteral("Не удалось начать вход"));
  server_->Handle("GET", kLoginPollPath, Reply::Text(503, "{}"));
  // A status without a text of its own gets the general one with its number in it; 429 below has
  // its own.
  EXPECT_EQ(Poll(QStringLiteral("c")).error, QStringLiteral("Ошибка сервера (503)"));
  server_->Handle("GET", kLoginPollPath, Reply::Text(429, "{}"));
  EXPECT_EQ(Poll(QStringLiteral("c")).error,
            QStringLiteral("Слишком много запросов. Попробуйте через минуту."));
  // Nothing listens on the backend.
  Resolve(DomainFallbackManager::primaryDomain(), "127.0.0.2");
  const TelegramLoginPollResult poll = Poll(QStringLiteral("c"));
  // The executor's network error has no `status`, so the result keeps its initial kError and only
  // the text is filled in.
  EXPECT_EQ(poll.status, TelegramLoginPollStatus::kError);
  EXPECT_EQ(poll.error, network);
  // The same text through ReadSubscription, which takes it from the `error` field just as ReadPoll
  // does.
  EXPECT_EQ(Fetch(QStringLiteral("t")).error, network);
}

}  // namespace
}  // namespace vantora::ui::support
