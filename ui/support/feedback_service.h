// The feedback service: sends a user's problem report (a description, optionally an excerpt of
// the local logs and one screenshot) to the backend's feedback endpoint as one multipart/form-data
// POST, with one more try on the other backend domain when the first cannot be reached; and
// gathers and cleans the local log text that goes with a report. It never fails its caller: every
// outcome, a network failure included, is a FeedbackResult with a message for the user.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "ui/support/backend_post.h"

namespace vantora::ui::support {

inline constexpr char kFeedbackEndpointPath[] = "/api/vuru/feedback";
inline constexpr char kFeedbackBoundaryPrefix[] = "----VantoraFeedbackBoundary";
// The description is cut to this many UTF-16 code units.
inline constexpr qsizetype kFeedbackTextLimit = 4000;
// The log part holds at most the last this many bytes of the log text.
inline constexpr qsizetype kFeedbackLogLimit = 1048576;
// A screenshot is sent only when it holds 1 to this many bytes.
inline constexpr qsizetype kFeedbackScreenshotLimit = 2097152;
inline constexpr int kFeedbackLogLines = 500;

enum class FeedbackStatus { kSuccess, kRateLimited, kEndpointNotFound, kError };

struct FeedbackResult {
  FeedbackStatus status = FeedbackStatus::kError;
  QString message;                  // shown to the user
  std::optional<int> statusCode;    // none when no HTTP reply came
};

struct FeedbackAttachment {
  QString fileName;
  QByteArray bytes;
  QString contentType;
};

// One file part of a form.
struct MultipartFileField {
  QString name;
  QString filename;
  QByteArray bytes;
  QString contentType;
};

class FeedbackService : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::optional<QString> client_version = std::nullopt;  // none: the application's version
    Clock* clock = nullptr;  // not owned; none: the system clock (the boundary's time)
    BackendPost post = nullptr;  // none: PostToBackend with the system's trust store
  };

  // The process's service, made on first use with the defaults.
  static FeedbackService& instance();

  FeedbackService();
  explicit FeedbackService(Options options, QObject* parent = nullptr);
  ~FeedbackService() override;

  // Sends one report; `done` gets the result later on this object's thread (never when the
  // service goes first).
  void sendFeedback(const std::optional<QString>& logText,
                    const std::optional<FeedbackAttachment>& attachment,
                    const std::optional<QString>& subId, const QString& description,
                    std::function<void(FeedbackResult)> done);

  // The form's bytes: the text fields in order, then the file parts, then the closing boundary.
  // A name or file name is written as a quoted string in which a double quote, CR and LF are
  // percent-encoded, so no name can end its header line or its quoted string.
  static QByteArray buildMultipartBody(const QString& boundary,
                                       const std::vector<std::pair<QString, QString>>& fields,
                                       const std::vector<MultipartFileField>& files);

  // The local logs for a report: the text of `serviceLogs` when given and not empty; for
  // "windows", the service host's log and the engine's error log under the machine's data
  // folder, each under its heading line. Missing or unreadable sources add nothing.
  static QString collectLocalLogs(const QString& platform,
                                  const std::function<std::optional<QString>()>& serviceLogs = {});

  // The log text as it may leave the machine: the subscription link and then the sub id masked,
  // the log sanitizer's masking, at most the last 500 lines, then halved from the front while
  // over 1 MiB and more than one line remains.
  static QString sanitizeAndTruncateLogs(const QString& logs, const std::optional<QString>& subId,
                                         const std::optional<QString>& subUrl = std::nullopt);

  const QString& clientVersion() const { return client_version_; }

 private:
  struct Request {
    QString first_url;
    BackendHeaders headers;
    std::string body;
  };
  void Send(std::shared_ptr<Request> request, std::function<void(FeedbackResult)> done);

  Options options_;
  Clock* clock_;
  QString client_version_;
  ScopedContext life_;
};

}  // namespace vantora::ui::support
