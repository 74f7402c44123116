// The UI's only road to the network host: one short-lived run of the core program per request
// (`vantora-core --request <method>`), parameters on its standard input, one JSON reply on its
// standard output, and every failure turned into a VuruVpnException with a Russian message.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <optional>

namespace vantora::ui::vuru {

// Facts about a failed exchange.
struct ExchangeDetails {
  std::optional<int> exit_code = std::nullopt;
  std::optional<qint64> stdout_bytes = std::nullopt;
};

// The one error of the session client and its transport.
struct VuruVpnException {
  QString error;                   // lower snake case code
  std::optional<QString> message;  // Russian text for the user
  std::optional<ExchangeDetails> details;

  // The message when present, else the code.
  QString Text() const { return message.value_or(error); }
};

using VuruReply = QJsonObject;
using VuruReplyResult = std::expected<VuruReply, VuruVpnException>;
using VuruReplyCallback = std::function<void(VuruReplyResult)>;

struct RequestOptions {
  std::optional<std::chrono::milliseconds> budget = std::nullopt;
  std::optional<QString> epoch = std::nullopt;
  std::optional<QString> params = std::nullopt;  // already encoded JSON
};

// What the session client needs of a transport; the callback always runs later on the UI
// thread's event loop, never inside Request.
class VuruVpnTransport {
 public:
  virtual ~VuruVpnTransport() = default;
  virtual void Request(const QString& method, const RequestOptions& options,
                       VuruReplyCallback done) = 0;
};

inline constexpr qint64 kMaxReplyBytes = 131072;

// Texts of the transport's failures.
inline constexpr char kMsgServiceNotInstalled[] =
    "Служба Vantora не найдена (не установлена). Пожалуйста, установите приложение заново с "
    "помощью установщика";
inline constexpr char kMsgServiceNotResponding[] =
    "Служба Vantora не отвечает. Попробуйте подключиться ещё раз";
inline constexpr char kMsgTimeout[] = "Vantora не ответил вовремя. Попробуйте ещё раз";
inline constexpr char kMsgReplyTooLarge[] = "Ответ службы слишком велик";
inline constexpr char kMsgBadEncoding[] = "Служба Vantora вернула ответ с некорректной кодировкой.";
inline constexpr char kMsgEmptyReply[] =
    "Служба Vantora закрыла соединение без ответа. Подробности сбоя сохранены в диагностике.";
inline constexpr char kMsgBrokenReply[] = "Служба Vantora вернула повреждённый ответ.";
inline constexpr char kMsgInvalidReply[] = "Служба Vantora вернула некорректный ответ.";
inline constexpr char kMsgUnknownMethod[] = "Неизвестный метод IPC: ";

class NativeVuruVpnTransport : public QObject, public VuruVpnTransport {
  Q_OBJECT

 public:
  struct Options {
    QString core_executable = {};
    QString token_file = {};
    // The service-control tool started when the token file is missing; empty: the system's sc.
    QString sc_program = {};
    // sc is bounded like every other tool: killed when it runs longer.
    std::chrono::milliseconds sc_timeout{5000};
    int token_polls = 20;
    std::chrono::milliseconds token_poll_interval{100};
  };

  // Paths from ResolveExecutable and ResolveTokenPath.
  explicit NativeVuruVpnTransport(QObject* parent = nullptr);
  explicit NativeVuruVpnTransport(Options options, QObject* parent = nullptr);
  ~NativeVuruVpnTransport() override;

  // VANTORA_CORE_EXECUTABLE when set and non-empty, else vantora-core beside the running program.
  static QString ResolveExecutable();
  // VANTORA_HOST_TOKEN_FILE when set and non-empty, else <ProgramData>/Vantora/host.token.
  static QString ResolveTokenPath();
  static std::chrono::milliseconds DefaultBudgetForMethod(const QString& method);
  static bool IsAllowedMethod(const QString& method);
  // The reply for what the child printed (already checked to be UTF-8) and its exit code.
  static VuruReplyResult DecodeResponse(const QByteArray& stdout_bytes, int exit_code);

  // `stop_vuru_vpn` and `release_vuru_protection` start at once; every other method waits
  // until no other request of this transport is in flight.
  void Request(const QString& method, const RequestOptions& options,
               VuruReplyCallback done) override;

  const Options& options() const { return options_; }

 private:
  class Exchange;
  void Admit(QString method, RequestOptions options, VuruReplyCallback done, bool serialised);
  void Execute(const QString& method, const RequestOptions& options, VuruReplyCallback done);
  void ReleaseSlot();

  Options options_;
  bool in_flight_ = false;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace vantora::ui::vuru
