/*
 * Uploads a support report archive to the backend and turns the outcome into a result with a
 * message for the user. The archive is read and first posted off the UI thread; the reply then
 * goes through the domain retry, which can post the same bytes to another address. Whatever answer
 * comes out is mapped either from its HTTP status and body or from the transport error. Each
 * result carries the report's path, and a failure also says whether trying again is allowed.
 */
#include "ui/support/support_report_service.h"

#include <QUrl>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/read.h"
#include "ui/support/domain_fallback.h"

namespace vantora::ui::support {
namespace {

constexpr char kMsgNoFile[] = "Файл отчёта не найден";
constexpr char kMsgNotPrepared[] = "Не удалось подготовить отчёт. Попробуйте ещё раз";
constexpr char kReportNotSent[] = "Не удалось отправить отчёт. Попробуйте ещё раз";
constexpr char kReportRateLimited[] =
    "Отчёт уже отправлен недавно. Повторить можно через несколько минут";
constexpr char kMsgServerDown[] = "Сервер поддержки временно недоступен. Попробуйте позже";
constexpr char kMsgNoNetwork[] = "Нет связи с сервером поддержки. Проверьте интернет";
constexpr char kMsgNoAnswer[] = "Сервер поддержки не ответил. Попробуйте ещё раз";

// The message constants are UTF-8 Cyrillic text, hence `fromUtf8`. `retry` tells the caller
// whether to offer another attempt with the same file.
SupportReportResult Failure(const QString& path, const char* message, bool retry,
                            bool rate_limited = false) {
  SupportReportResult r;
  r.message = QString::fromUtf8(message);
  r.reportPath = path;
  r.retryAllowed = retry;
  r.rateLimited = rate_limited;
  return r;
}

// The report's number when the answer is a JSON object with `ok` true and an integer `id`.
std::optional<qint64> ReportNumber(const std::string& body) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // ends at the next check.
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return std::nullopt;
  const auto ok = reply.find("ok");
  const auto id = reply.find("id");
  // The type is tested first because `get<bool>` throws on another type; an `ok` of 1 is therefore
  // refused, not converted.
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  if (id == reply.end() || !id->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned. 9223372036854775808, one above INT64_MAX,
  // would turn negative in the cast below, so it is refused.
  if (id->is_number_unsigned() && id->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return id->get<int64_t>();
}

SupportReportResult FromReply(const QString& path, const BackendReply& reply) {
  if (BackendAccepted(reply.status)) {
    if (std::optional<qint64> id = ReportNumber(reply.body)) {
      SupportReportResult r;
      r.success = true;
      r.reportId = id;
      r.reportPath = path;
      return r;
    }
    // An accepted status is not enough: without a report number the upload counts as failed, and
    // no retry is offered.
    return Failure(path, kReportNotSent, false);
  }
  // Has to stand before the test for statuses below 500, which would otherwise take 429 as a final
  // refusal. A 404 ends there without a retry, while a 503 falls through to the last line and may
  // be retried.
  if (reply.status == 429) return Failure(path, kReportRateLimited, true, true);
  if (reply.status < 500) return Failure(path, kReportNotSent, false);
  return Failure(path, kMsgServerDown, true);
}

// The request got no usable reply, so every case here allows a retry; only the message differs.
SupportReportResult FromTransportFailure(const QString& path, const Error& failure) {
  if (failure.Is(kBackendTimeout)) return Failure(path, kMsgNoAnswer, true);
  if (failure.Is(kBackendSocketFailed) || failure.Is("backend_host_lookup_failed")) {
    return Failure(path, kMsgNoNetwork, true);
  }
  return Failure(path, kReportNotSent, true);
}

// The first attempt, run off the UI thread: the file read whole, then its POST.
struct FirstAttempt {
  // Points to one of the message constants above, so nothing has to free it.
  const char* file_problem = nullptr;  // the file could not be sent at all
  // Shared so that a retry sends the same bytes without reading the file again or copying them.
  std::shared_ptr<const std::string> body;
  Result<BackendReply> reply = Error("backend_request_failed");
};

}  // namespace

// The object is never deleted, so it stays usable while other statics are destroyed at exit.
SupportReportService& SupportReportService::instance() {
  static SupportReportService* service = new SupportReportService();
  return *service;
}

SupportReportService::SupportReportService() : SupportReportService(Options{}) {}

// `client_version_` reads `options_`, not the moved-from parameter, so `options_` must be declared
// before it in the class.
SupportReportService::SupportReportService(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      client_version_(options_.client_version.value_or(resolveClientVersion())),
      life_(WithCancel(Context::Background())) {
  if (!options_.post) {
    options_.post = BackendReplyPostWith({.connect_timeout = std::chrono::seconds(15),
                                          .head_timeout = std::chrono::seconds(25),
                                          .body_timeout = std::chrono::seconds(15)});
  }
}

// Signals the context handed to each post, so that requests still running can end early.
SupportReportService::~SupportReportService() { life_.cancel.Cancel(); }

void SupportReportService::uploadReportArchive(const QString& path, const QString& platform,
                                               const std::optional<QString>& subId,
                                               const std::optional<QString>& clientVersion,
                                               std::function<void(SupportReportResult)> done) {
  // Lets the code below report a result without checking whether `done` is empty.
  auto finish = [done](SupportReportResult result) {
    if (done) done(std::move(result));
  };
  // A version given for this call wins over the service's own.
  const QString version = clientVersion.value_or(client_version_);
  BackendHeaders headers = {
      {"Content-Type", "application/zip"},
      {kClientHeaderName, buildVantoraClientHeader(platform, version).toStdString()},
      {"X-Platform", platform.toStdString()},
      {"X-Client-Version", version.toStdString()},
  };
  if (subId && !subId->isEmpty()) headers.emplace_back("Authorization", "Bearer " + subId->toStdString());
  const QUrl url(QStringLiteral("https://") + DomainFallbackManager::activeDomain() +
                 QLatin1String(kSupportReportEndpointPath));

  // The post function and the context are copied so that the worker's code does not touch `this`.
  const BackendReplyPost post = options_.post;
  const Context ctx = life_.ctx;
  const std::filesystem::path file = path.toStdString();
  RunOffThread<FirstAttempt>(
      this,
      [post, ctx, file, url = url.toString().toStdString(), headers]() {
        FirstAttempt attempt;
        Result<fs::CappedRead> read = fs::ReadCapped(file, kSupportReportReadLimit);
        if (!read) {
          const bool missing = read.error().HasWinCode(win::kErrorFileNotFound) ||
                               read.error().HasWinCode(win::kErrorPathNotFound);
          attempt.file_problem = missing ? kMsgNoFile : kMsgNotPrepared;
          return attempt;
        }
        // An archive over the limit is refused as a whole; a cut zip is not sent.
        if (read->too_large) {
          attempt.file_problem = kMsgNotPrepared;
          return attempt;
        }
        attempt.body = std::make_shared<const std::string>(std::move(read->data));
        attempt.reply = post(ctx, url, headers, *attempt.body);
        return attempt;
      },
      [this, path, url, headers, finish](FirstAttempt first) {
        // A file problem ends here, before the domain retry, since another domain cannot help with
        // a file that was not read.
        if (first.file_problem != nullptr) return finish(Failure(path, first.file_problem, false));
        // Runs on the UI thread and starts a worker for each new address. The headers and the
        // shared body are captured, as `first` is gone by the time a later attempt runs.
        BackendAttempt<BackendReply> attempt =
            [this, headers, body = first.body](const QString& retry_url,
                                               std::function<void(Result<BackendReply>)> then) {
              RunOffThread<Result<BackendReply>>(
                  this,
                  [post = options_.post, ctx = life_.ctx, target = retry_url.toStdString(),
                   headers, body]() { return post(ctx, target, headers, *body); },
                  std::move(then));
            };
        FinishWithDomainRetry<BackendReply>(
            url, std::move(first.reply), {}, attempt,
            [path, finish](Result<BackendReply> answer) {
              if (!answer) return finish(FromTransportFailure(path, answer.error()));
              finish(FromReply(path, *answer));
            });
      });
}

}  // namespace vantora::ui::support
