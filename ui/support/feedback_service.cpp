/*
 * Sends a user's problem report to the backend as a multipart form and prepares the logs that go
 * with it. Logs are gathered, then masked and shortened, by two separate methods that the caller
 * runs before sending; sending itself masks nothing. A send cuts the texts to their limits, builds
 * headers and body once, and posts them to the active domain, with the shared retry helper
 * deciding how the first answer is finished. The result reaches the caller through a callback as a
 * status, a message and, when the backend answered, its HTTP code.
 */
#include "ui/support/feedback_service.h"

#include <QMetaObject>
#include <QUrl>
#include <chrono>
#include <filesystem>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "ui/support/domain_fallback.h"
#include "ui/support/log_tail.h"
#include "ui/support/log_sanitizer.h"

namespace vantora::ui::support {
namespace {

constexpr char kMsgSent[] = "Отзыв успешно отправлен";
constexpr char kMsgRateLimited[] = "Слишком часто, попробуйте позже";
constexpr char kMsgNotFound[] = "Не удалось отправить, попробуйте позже";
constexpr char kMsgNotSent[] = "Не удалось отправить";
constexpr char kMsgLater[] = "Попробуйте позже";
constexpr char kMsgDescribe[] = "Пожалуйста, укажите описание проблемы";

// The messages are UTF-8 literals with Cyrillic text, so they must go through fromUtf8; a Latin-1
// conversion would garble them. An absent code means that no HTTP answer stands behind the result.
FeedbackResult Outcome(FeedbackStatus status, const char* message,
                      std::optional<int> code = std::nullopt) {
  return {status, QString::fromUtf8(message), code};
}

FeedbackResult FromStatus(int code) {
  if (BackendAccepted(code)) return Outcome(FeedbackStatus::kSuccess, kMsgSent, code);
  // 429 and 404 must be tested before the general range below, which would otherwise swallow them.
  // For example, 413 ends as "not sent" and 503 as "try later".
  if (code == 429) return Outcome(FeedbackStatus::kRateLimited, kMsgRateLimited, code);
  if (code == 404) return Outcome(FeedbackStatus::kEndpointNotFound, kMsgNotFound, code);
  if (code < 500) return Outcome(FeedbackStatus::kError, kMsgNotSent, code);
  return Outcome(FeedbackStatus::kError, kMsgLater, code);
}

// A name as a quoted string of a part's header: a double quote, CR and LF are percent-encoded
// (as browsers send them), so the name can neither end the quoted string nor the header line.
QByteArray QuotedName(const QString& name) {
  // Works on UTF-8 bytes: the three escaped characters are ASCII and cannot occur inside a
  // multi-byte character, so other letters pass through whole. The name a"b.png becomes
  // "a%22b.png" with its outer quotes.
  QByteArray out;
  for (char c : name.toUtf8()) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return '"' + out + '"';
}

// The last `limit` bytes of UTF-8 `bytes`, starting at a character: the continuation bytes of a
// character cut at the front are dropped as well.
QByteArray Utf8Tail(const QByteArray& bytes, qsizetype limit) {
  if (bytes.size() <= limit) return bytes;
  qsizetype start = bytes.size() - limit;
  // Continuation bytes have the form 10xxxxxx. For the bytes 61 D1 8F and a limit of 1, the start
  // lands on 8F, is moved past it, and the result is empty; with a limit of 2 it lands on D1, a
  // lead byte, and both bytes stay. The result can thus be shorter than the limit but never
  // longer.
  while (start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return bytes.mid(start);
}

// The first `limit` UTF-16 code units of `text`, never ending in half a surrogate pair.
QString Utf16Head(const QString& text, qsizetype limit) {
  if (text.size() <= limit) return text;
  qsizetype end = limit;
  // A character outside the basic plane takes two units. If the cut falls between them, the last
  // kept unit is a high surrogate and is dropped as well, so the result is one unit below the
  // limit.
  if (end > 0 && text.at(end - 1).isHighSurrogate()) --end;
  return text.left(end);
}

// Appends "<heading>\n<text>\n" when the file exists and holds text; false when it cannot be
// read (which ends the gathering of the local files).
bool AppendLogFile(QString& out, const std::filesystem::path& path, const char* heading) {
  // Its end: the report keeps the newest lines, whatever the file's size.
  Result<QString> text = ReadLogTail(path);
  // A missing file or folder is normal and returns true, so the gathering goes on. Any other read
  // error, such as denied access, returns false.
  if (!text) {
    return text.error().HasWinCode(win::kErrorFileNotFound) ||
           text.error().HasWinCode(win::kErrorPathNotFound);
  }
  if (text->isEmpty()) return true;
  out += QString::fromUtf8(heading) + QLatin1Char('\n') + *text + QLatin1Char('\n');
  return true;
}

}  // namespace

FeedbackService& FeedbackService::instance() {
  // Created on the first call and never deleted, so no QObject is torn down during static
  // destruction at exit.
  static FeedbackService* service = new FeedbackService();
  return *service;
}

FeedbackService::FeedbackService() : FeedbackService(Options{}) {}

FeedbackService::FeedbackService(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &Clock::System()),
      client_version_(options_.client_version.value_or(resolveClientVersion())),
      life_(WithCancel(Context::Background())) {
  if (!options_.post) {
    options_.post = BackendPostWith({.connect_timeout = std::chrono::seconds(15),
                                     .head_timeout = std::chrono::seconds(15),
                                     .body_timeout = std::chrono::seconds(10)});
  }
}

// Cancels the context that was handed to each post, so requests still under way learn that the
// service is going away.
FeedbackService::~FeedbackService() { life_.cancel.Cancel(); }

void FeedbackService::sendFeedback(const std::optional<QString>& logText,
                                   const std::optional<FeedbackAttachment>& attachment,
                                   const std::optional<QString>& subId,
                                   const QString& description,
                                   std::function<void(FeedbackResult)> done) {
  // Trimming comes before the cut, so leading blanks do not use up the limit and a text of blanks
  // alone counts as empty.
  const QString text = Utf16Head(description.trimmed(), kFeedbackTextLimit);
  // The callback is queued rather than called here, so a caller never gets its answer before
  // sendFeedback has returned. With this as the context object, the queued call is dropped if the
  // service is destroyed first.
  if (text.isEmpty()) {
    // Later, on this thread, as a sent report would answer.
    QMetaObject::invokeMethod(
        this, [done] { if (done) done(Outcome(FeedbackStatus::kError, kMsgDescribe)); },
        Qt::QueuedConnection);
    return;
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          clock_->Now().time_since_epoch())
                          .count();
  const QString boundary = QString::fromLatin1(kFeedbackBoundaryPrefix) + QString::number(millis);
  const std::vector<std::pair<QString, QString>> fields = {
      {QStringLiteral("text"), text},
      {QStringLiteral("platform"), QStringLiteral("windows")},
      {QStringLiteral("client_version"), client_version_},
  };
  std::vector<MultipartFileField> files;
  // A blank log adds no part at all. A long one keeps its end, where the newest lines are, and the
  // limit counts UTF-8 bytes, not characters.
  if (logText && !logText->trimmed().isEmpty()) {
    files.push_back({QStringLiteral("log"), QStringLiteral("client.log"),
                     Utf8Tail(logText->toUtf8(), kFeedbackLogLimit), QStringLiteral("text/plain")});
  }
  // An empty or oversized attachment is left out and the report still goes without it; an image
  // cut short would be of no use.
  if (attachment && !attachment->bytes.isEmpty() &&
      attachment->bytes.size() <= kFeedbackScreenshotLimit) {
    files.push_back({QStringLiteral("screenshot"), attachment->fileName, attachment->bytes,
                     attachment->contentType});
  }

  auto request = std::make_shared<Request>();
  const QByteArray body = buildMultipartBody(boundary, fields, files);
  // The length is passed explicitly because a screenshot may contain zero bytes, at which a plain
  // C string copy would stop.
  request->body.assign(body.constData(), static_cast<size_t>(body.size()));
  request->headers = {
      {"Content-Type", "multipart/form-data; boundary=" + boundary.toStdString()},
      {kClientHeaderName,
       buildVantoraClientHeader(QStringLiteral("windows"), client_version_).toStdString()},
  };
  if (subId && !subId->isEmpty()) {
    request->headers.emplace_back("Authorization", "Bearer " + subId->toStdString());
  }
  // The URL is stored in the request, so the retry step judges the address that was really used,
  // even if the active domain changes while the post is running.
  request->first_url = QStringLiteral("https://") + DomainFallbackManager::activeDomain() +
                       QLatin1String(kFeedbackEndpointPath);
  Send(std::move(request), std::move(done));
}

void FeedbackService::Send(std::shared_ptr<Request> request,
                           std::function<void(FeedbackResult)> done) {
  // Translates both kinds of ending: an HTTP code goes through FromStatus, while a transport error
  // gives the "later" message without a code. An empty callback is allowed.
  auto finish = [done](Result<int> answer) {
    if (!done) return;
    done(answer ? FromStatus(*answer) : Outcome(FeedbackStatus::kError, kMsgLater));
  };
  // Takes the URL as a parameter so that the same headers and body can be posted to another
  // address. The shared pointer keeps the request alive until the last copy of this function is
  // gone.
  BackendAttempt<int> attempt = [this, request](const QString& url,
                                                std::function<void(Result<int>)> then) {
    PostOffThread(this, life_.ctx, options_.post, url, request->headers, request->body,
                  std::move(then));
  };
  attempt(request->first_url, [request, attempt, finish](Result<int> first) {
    FinishWithDomainRetry<int>(QUrl(request->first_url), std::move(first), {}, attempt, finish);
  });
}

// For a boundary B, each part is "--B", its headers, an empty line, the content and a line break,
// and the body closes with "--B--". Fields come before files, in the order given. Line breaks must
// be CRLF, and the one after the content belongs to the next delimiter, so file bytes arrive
// unchanged.
QByteArray FeedbackService::buildMultipartBody(
    const QString& boundary, const std::vector<std::pair<QString, QString>>& fields,
    const std::vector<MultipartFileField>& files) {
  const QByteArray dashes = "--" + boundary.toUtf8();
  QByteArray body;
  for (const auto& [name, value] : fields) {
    body += dashes + "\r\n";
    body += "Content-Disposition: form-data; name=" + QuotedName(name) + "\r\n\r\n";
    body += value.toUtf8() + "\r\n";
  }
  for (const MultipartFileField& file : files) {
    body += dashes + "\r\n";
    body += "Content-Disposition: form-data; name=" + QuotedName(file.name) +
            "; filename=" + QuotedName(file.filename) + "\r\n";
    // A content type is one token/subtype: a line break in it would start a header of its own.
    QByteArray type = file.contentType.toUtf8();
    type.replace('\r', "").replace('\n', "");
    body += "Content-Type: " + type + "\r\n\r\n";
    body += file.bytes + "\r\n";
  }
  body += dashes + "--\r\n";
  return body;
}

// Puts the service's own logs first, then the local files under a heading each. Sources that are
// absent or empty leave no trace, so the result may be empty. The text is raw and still has to
// pass through sanitizeAndTruncateLogs.
QString FeedbackService::collectLocalLogs(
    const QString& platform, const std::function<std::optional<QString>()>& serviceLogs) {
  QString out;
  if (serviceLogs) {
    if (std::optional<QString> logs = serviceLogs(); logs && !logs->isEmpty()) {
      out += *logs + QLatin1Char('\n');
    }
  }
  if (platform == QLatin1String("windows")) {
    // The parameter platform does not hide the namespace of that name, because a name before :: is
    // looked up only among namespaces and types. If the folder cannot be found, the logs gathered
    // so far are still returned.
    if (Result<std::filesystem::path> root = platform::KnownFolder(platform::KnownFolderId::kProgramData)) {
      const std::filesystem::path folder = *root / "Vantora";
      // The engine log is tried only if the first file was read or does not exist.
      if (AppendLogFile(out, folder / "service-host.log", "=== SERVICE-HOST LOG ===")) {
        (void)AppendLogFile(out, folder / "engine-work" / "vuru-error.log",
                            "=== ENGINE ERROR LOG ===");
      }
    }
  }
  return out.trimmed();
}

QString FeedbackService::sanitizeAndTruncateLogs(const QString& logs,
                                                 const std::optional<QString>& subId,
                                                 const std::optional<QString>& subUrl) {
  if (logs.trimmed().isEmpty()) return QString();
  QString text = logs;
  if (subUrl && !subUrl->trimmed().isEmpty()) {
    text.replace(subUrl->trimmed(), QStringLiteral("[MASKED-SUB-URL]"));
  }
  if (subId && !subId->trimmed().isEmpty()) {
    text.replace(subId->trimmed(), QStringLiteral("[MASKED-SUB]"));
  }
  // Runs after the exact replacements, so those search the text as it was logged and not one the
  // sanitizer has already altered.
  text = LogSanitizer::sanitize(text);
  QStringList lines = text.split(QLatin1Char('\n'));
  if (lines.size() > kFeedbackLogLines) lines = lines.mid(lines.size() - kFeedbackLogLines);
  QString joined = lines.join(QLatin1Char('\n'));
  // Drops the older half until the text fits: 5 lines become 3, then 2, then 1. The size is
  // measured in UTF-8 because a Cyrillic letter is one QString unit but two bytes. A single line
  // over the limit is returned whole; sendFeedback cuts it by bytes.
  while (joined.toUtf8().size() > kFeedbackLogLimit && lines.size() > 1) {
    lines = lines.mid(lines.size() / 2);
    joined = lines.join(QLatin1Char('\n'));
  }
  return joined;
}

}  // namespace vantora::ui::support
