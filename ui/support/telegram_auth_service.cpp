/*
 * Turns each of the three login calls into an HTTP request and the answer into a result record. A
 * public call builds a LoginRequest, Execute runs it through the executor off the service's
 * thread, and the JSON object that comes back goes to ReadStart, ReadPoll or ReadSubscription,
 * whose result is handed to the caller's callback. Transport failures and bad statuses travel the
 * same path as ordinary replies holding an `error`, so the readers need no separate failure
 * branch. The calls share the executor and one cancellable context, which the destructor cancels.
 */
#include "ui/support/telegram_auth_service.h"

#include <QUrl>
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "client/runtime/platform/folders/known_folders.h"
#include "ui/support/backend_post.h"
#include "ui/support/domain_fallback.h"
#include "ui/support/iso_time.h"

namespace vantora::ui::support {
namespace {

using json = nlohmann::json;

// Used both when no answer came and when a 2xx body does not parse as JSON.
constexpr char kMsgNetwork[] = "Сетевая ошибка: проверьте подключение к интернету";

// Has the shape of a backend refusal, so IsTrue(reply, "ok") fails and ErrorText finds the text.
// `statusCode` is present only when an HTTP status was received; the readers below do not look at
// it.
json ErrorReply(const std::string& error, std::optional<int> status = std::nullopt) {
  json reply = {{"ok", false}, {"error", error}};
  if (status) reply["statusCode"] = *status;
  return reply;
}

// The reply object of one answer: the decoded body of a 2xx answer (an empty object when it is
// JSON but not an object), else the status's own error.
json ReplyOf(int status, const std::string& body) {
  // Outside 2xx the body is not looked at: a 401 carrying {"status":"confirmed"} must not pass for
  // a confirmed login.
  if (status < 200 || status > 299) {
    if (status == 401) return ErrorReply("Устройство не авторизовано или отвязано", 401);
    if (status == 429) return ErrorReply("Слишком много запросов. Попробуйте через минуту.", 429);
    return ErrorReply("Ошибка сервера (" + std::to_string(status) + ")", status);
  }
  // With exceptions off, bad JSON comes back as a discarded value, which has to be tested for
  // before the value is used.
  json decoded = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (decoded.is_discarded()) return ErrorReply(kMsgNetwork);
  // A body such as [1,2] becomes {}, so the reader finds no fields and gives its own fallback text
  // rather than the network error.
  return decoded.is_object() ? decoded : json::object();
}

// Reads the optional fields of one reply; a field of another kind than its own marks the whole
// reply as one nobody can trust.
struct Fields {
  // Held by reference: the reply must outlive this object.
  const json& reply;
  // Set by the reads and not cleared by them, so a reader must read every field it cares about
  // before testing it.
  bool wrong_kind = false;

  // Absent, null and wrong kind all return none; only `wrong_kind` tells the last from the other
  // two.
  std::optional<QString> Text(const char* name) {
    const auto it = reply.find(name);
    if (it == reply.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      wrong_kind = true;
      return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
  }

  std::optional<qint64> Integer(const char* name) {
    const auto it = reply.find(name);
    if (it == reply.end() || it->is_null()) return std::nullopt;
    // is_number_integer is true for unsigned values too, so those above INT64_MAX are refused here
    // before the conversion to a signed type: 9223372036854775807 passes, 9223372036854775808 does
    // not. Fractions such as 1.5 and quoted numbers are refused as well.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
      wrong_kind = true;
      return std::nullopt;
    }
    return it->get<int64_t>();
  }
};

// Only the JSON boolean true counts; 1 and "true" read as false, without marking the reply as
// wrong.
bool IsTrue(const json& reply, const char* name) {
  const auto it = reply.find(name);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// The backend's `error` of any JSON kind as text; none when absent or null.
std::optional<QString> ErrorText(const json& reply) {
  const auto it = reply.find("error");
  if (it == reply.end() || it->is_null()) return std::nullopt;
  // A value that is not a string is shown as its compact JSON, so {"why":"busy"} reaches the user
  // as that text.
  return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
}

// The fallback replaces only a missing text; an empty string from the backend is kept.
QString Or(const std::optional<QString>& text, const char* fallback) {
  return text ? *text : QString::fromUtf8(fallback);
}

}  // namespace

// The options are copied into the returned function, so it may outlive the caller's own. Any
// method other than "POST" is sent as a GET, and a body set on such a request is not sent.
LoginExecutor LoginExecutorWith(BackendHttpOptions options) {
  return [options](const Context& ctx, const LoginRequest& request) -> json {
    if (request.method == "POST") {
      BackendHeaders headers = request.headers;
      headers.emplace_back("Content-Type", "application/json; charset=utf-8");
      Result<BackendReply> reply =
          PostForReply(ctx, request.url, headers, request.body.value_or(""), options);
      if (!reply) return ErrorReply(kMsgNetwork);
      return ReplyOf(reply->status, reply->body);
    }
    // Any status is an answer the login reads; its body is kept as PostForReply keeps one.
    Result<BackendReply> reply = GetCapped(ctx, request.url, request.headers, options, {});
    if (!reply) return ErrorReply(kMsgNetwork);
    return ReplyOf(reply->status, reply->body);
  };
}

QString TelegramAuthService::defaultDeviceName() {
  Result<std::string> host = platform::QueryPhysicalDnsHostName();
  if (!host) return QStringLiteral("Устройство");
  if (host->empty()) return QStringLiteral("Windows PC");
  return QStringLiteral("Windows PC (") + QString::fromStdString(*host) + QLatin1Char(')');
}

TelegramAuthService::TelegramAuthService() : TelegramAuthService(Options{}) {}

// The context starts from the background one, so only this service's own cancel is attached to it
// here.
TelegramAuthService::TelegramAuthService(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), life_(WithCancel(Context::Background())) {
  // An executor given by the caller is kept as it is; the timeouts below apply only to the default
  // one.
  if (!options_.execute) {
    options_.execute = LoginExecutorWith({.connect_timeout = std::chrono::seconds(10),
                                          .head_timeout = std::chrono::seconds(15),
                                          .body_timeout = std::chrono::seconds(10)});
  }
}

// Requests still running hold a copy of this context, and cancelling it tells them that the
// service is going.
TelegramAuthService::~TelegramAuthService() { life_.cancel.Cancel(); }

QString TelegramAuthService::baseUrl() {
  return QStringLiteral("https://") + DomainFallbackManager::activeDomain();
}

void TelegramAuthService::Execute(LoginRequest request, std::function<void(json)> then) {
  // Every request's URL is built on the active domain (baseUrl).
  const QUrl url(QString::fromStdString(request.url));
  const bool backend = DomainFallbackManager::isVantoraDomain(url.host());
  // The executor and the context are copied so that the worker's lambda does not capture `this`
  // and reads no member while it runs.
  const LoginExecutor execute = options_.execute;
  const Context ctx = life_.ctx;
  RunOffThread<json>(
      this, [execute, ctx, request] { return execute(ctx, request); },
      [backend, host = url.host(), then = std::move(then)](json reply) {
        if (backend) DomainFallbackManager::markSuccess(host);
        then(std::move(reply));
      });
}

void TelegramAuthService::startLogin(std::function<void(TelegramLoginStartResult)> done) {
  // nlohmann's default object keeps its keys sorted, so `device_name` precedes `platform` in the
  // body whatever the order here.
  const json body = {{"device_name", defaultDeviceName().trimmed().toStdString()},
                     {"platform", defaultPlatform().trimmed().toStdString()}};
  Execute({.method = "POST", .url = (baseUrl() + QLatin1String(kLoginStartPath)).toStdString(),
           .body = body.dump()},
          [done = std::move(done)](const json& reply) {
            // An empty callback is allowed: the request is still made and its answer dropped.
            if (done) done(ReadStart(reply));
          });
}

// Makes a single request; repeating it while the status is kPending is up to the caller. Trimming
// comes before encoding, so "  a b&c \n" is sent as code=a%20b%26c. Unencoded, the & would start a
// second query parameter.
void TelegramAuthService::pollLogin(const QString& code,
                                    std::function<void(TelegramLoginPollResult)> done) {
  // The code as one query component: everything but the unreserved characters percent-encoded.
  const std::string url = (baseUrl() + QLatin1String(kLoginPollPath)).toStdString() + "?code=" +
                          QUrl::toPercentEncoding(code.trimmed()).toStdString();
  Execute({.method = "GET", .url = url},
          [done = std::move(done)](const json& reply) {
            if (done) done(ReadPoll(reply));
          });
}

void TelegramAuthService::fetchSubscription(const QString& deviceToken,
                                            std::function<void(TelegramSubscriptionResult)> done) {
  const QString token = deviceToken.trimmed();
  // Tested after trimming, so a token of blanks alone is refused without a request.
  if (token.isEmpty()) {
    TelegramSubscriptionResult empty;
    empty.error = QStringLiteral("Токен устройства не может быть пустым");
    // Queued rather than called directly, so the callback runs after this function has returned,
    // as it does for a real request. With `this` as the context object, Qt drops the call if the
    // service is destroyed first.
    QMetaObject::invokeMethod(
        this, [done, empty] { if (done) done(empty); }, Qt::QueuedConnection);
    return;
  }
  Execute({.method = "GET",
           .url = (baseUrl() + QLatin1String(kDeviceSubscriptionPath)).toStdString(),
           .headers = {{"Authorization", "Bearer " + token.toStdString()}}},
          [done = std::move(done)](const json& reply) {
            if (done) done(ReadSubscription(reply));
          });
}

// Reads all fields first, because each read may set `wrong_kind`; that includes `bot_username`,
// whose value is not used but whose kind still counts. A failed result leaves the code and the
// link empty, even if the reply held one of them.
TelegramLoginStartResult TelegramAuthService::ReadStart(const json& reply) {
  TelegramLoginStartResult result;
  Fields fields{reply};
  const std::optional<QString> code = fields.Text("code");
  const std::optional<QString> login_url = fields.Text("login_url");
  const std::optional<qint64> expires_in = fields.Integer("expires_in");
  (void)fields.Text("bot_username");
  if (fields.wrong_kind) {
    result.error = QStringLiteral("Ошибка подключения к серверу авторизации");
  } else if (IsTrue(reply, "ok") && code && login_url) {
    result.success = true;
    result.code = *code;
    result.loginUrl = *login_url;
    // Clamped while still 64 bits wide, so the cast to int cannot overflow: 100000 becomes 86400
    // and -5 becomes 0. Without the field the default of 300 stays.
    if (expires_in) result.expiresIn = static_cast<int>(std::clamp<qint64>(*expires_in, 0, 86400));
  } else {
    result.error = Or(ErrorText(reply), "Не удалось начать вход");
  }
  return result;
}

// Goes by `status` and does not look at `ok`. The executor's error replies carry no `status`, so
// they reach the last branch, where the result keeps kError and takes their `error` text.
TelegramLoginPollResult TelegramAuthService::ReadPoll(const json& reply) {
  TelegramLoginPollResult result;
  Fields fields{reply};
  const QString status = fields.Text("status").value_or(QString());
  const std::optional<QString> token = fields.Text("device_token");
  if (fields.wrong_kind) {
    result.error = QStringLiteral("Ошибка связи с сервером");
  } else if (status == QLatin1String("pending")) {
    result.success = true;
    result.status = TelegramLoginPollStatus::kPending;
  } else if (status == QLatin1String("confirmed")) {
    result.success = true;
    result.status = TelegramLoginPollStatus::kConfirmed;
    // May be none: a confirmed reply without a token is still a success, so the caller has to
    // check for it.
    result.deviceToken = token;
  } else if (status == QLatin1String("rejected")) {
    result.status = TelegramLoginPollStatus::kRejected;
    result.error = Or(ErrorText(reply), "Вход отклонён в Telegram");
  } else if (status == QLatin1String("expired")) {
    result.status = TelegramLoginPollStatus::kExpired;
    result.error = Or(ErrorText(reply), "Срок действия кода истёк");
  } else {
    result.error = Or(ErrorText(reply), "Неизвестный статус ответа");
  }
  return result;
}

// Only `ok` and the link are required. A missing optional field stays none, but one of the wrong
// kind, such as "days_left":"47", fails the whole reply.
TelegramSubscriptionResult TelegramAuthService::ReadSubscription(const json& reply) {
  TelegramSubscriptionResult result;
  Fields fields{reply};
  const std::optional<QString> link = fields.Text("subscription_url");
  const std::optional<QString> expires_at = fields.Text("expires_at");
  const std::optional<qint64> days_left = fields.Integer("days_left");
  const std::optional<QString> device_name = fields.Text("device_name");
  const std::optional<QString> platform = fields.Text("platform");
  if (fields.wrong_kind) {
    result.error = QStringLiteral("Ошибка получения подписки");
  } else if (IsTrue(reply, "ok") && link) {
    result.success = true;
    result.subscriptionUrl = *link;
    // A string that does not parse as a date, such as "soon", leaves the expiry empty and the
    // result a success.
    if (expires_at) result.expiresAt = ParseIsoDateTime(*expires_at);
    result.daysLeft = days_left;
    result.deviceName = device_name;
    result.platform = platform;
  } else {
    result.error = Or(ErrorText(reply), "Не удалось получить данные подписки");
  }
  return result;
}

}  // namespace vantora::ui::support
