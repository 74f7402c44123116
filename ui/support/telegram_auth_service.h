// The messenger device login: the backend gives a one-time login code and a link to its bot, the
// user confirms the login there, polling the code yields a device token, and the device token is
// exchanged once for the account's subscription link. Each request goes to the active backend
// domain without the client header; each answer becomes a result record with a Russian text for
// the user, never a failure of the caller. The device token is a credential: it lives only in the
// results handed to the caller and is never stored or logged here.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "ui/support/backend_http.h"

namespace vantora::ui::support {

inline constexpr char kLoginStartPath[] = "/api/app/login/start";
inline constexpr char kLoginPollPath[] = "/api/app/login/poll";
inline constexpr char kDeviceSubscriptionPath[] = "/api/app/device/subscription";
// The login's lifetime in seconds when the backend names none.
inline constexpr int kLoginDefaultLifetime = 300;

struct TelegramLoginStartResult {
  bool success = false;
  QString code;
  QString loginUrl;
  int expiresIn = kLoginDefaultLifetime;
  std::optional<QString> error;
};

enum class TelegramLoginPollStatus { kPending, kConfirmed, kRejected, kExpired, kError };

struct TelegramLoginPollResult {
  bool success = false;
  TelegramLoginPollStatus status = TelegramLoginPollStatus::kError;
  std::optional<QString> deviceToken;
  std::optional<QString> error;
};

struct TelegramSubscriptionResult {
  bool success = false;
  QString subscriptionUrl;
  std::optional<QDateTime> expiresAt;
  std::optional<qint64> daysLeft;
  std::optional<QString> deviceName;
  std::optional<QString> platform;
  std::optional<QString> error;
};

// One login request as the executor makes it.
struct LoginRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::optional<std::string> body = std::nullopt;  // JSON text
  BackendHeaders headers = {};
};

// Performs one request on a worker thread and answers the reply as a JSON object: the decoded
// body of a 2xx answer, or {"ok": false, "error": …, "statusCode": …} for any other status, or
// the network-error object for a transport failure. Never fails.
using LoginExecutor = std::function<nlohmann::json(const Context& ctx, const LoginRequest& request)>;

// The default executor over the backend transport with `options` (10 s connect, 15 s head, 10 s
// body unless given).
LoginExecutor LoginExecutorWith(BackendHttpOptions options);

class TelegramAuthService : public QObject {
  Q_OBJECT

 public:
  struct Options {
    LoginExecutor execute = nullptr;  // none: LoginExecutorWith the system's trust store
  };

  static QString defaultPlatform() { return QStringLiteral("windows"); }
  // "Windows PC (<host name>)", "Windows PC" without one, "Устройство" when the host name cannot
  // be read.
  static QString defaultDeviceName();

  TelegramAuthService();
  explicit TelegramAuthService(Options options, QObject* parent = nullptr);
  ~TelegramAuthService() override;

  // "https://" and the active backend domain.
  static QString baseUrl();

  // Each answers later on this object's thread, never when the service goes first.
  void startLogin(std::function<void(TelegramLoginStartResult)> done);
  void pollLogin(const QString& code, std::function<void(TelegramLoginPollResult)> done);
  void fetchSubscription(const QString& deviceToken,
                         std::function<void(TelegramSubscriptionResult)> done);

  // The reading of each endpoint's reply object, for the screen's tests and the service alike.
  static TelegramLoginStartResult ReadStart(const nlohmann::json& reply);
  static TelegramLoginPollResult ReadPoll(const nlohmann::json& reply);
  static TelegramSubscriptionResult ReadSubscription(const nlohmann::json& reply);

 private:
  void Execute(LoginRequest request, std::function<void(nlohmann::json)> then);

  Options options_;
  ScopedContext life_;
};

}  // namespace vantora::ui::support
