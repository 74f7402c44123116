// The feedback screen's state and actions: the user's description sent with the local log
// (masked) and one screenshot through the feedback service, or the connection diagnostics sent in
// one click as the support report upload (the host's bundle when there is a session client, else
// the masked local log as a text file). One busy flag keeps one operation at a time; every path
// ends in a notice; work that finishes after the screen closed changes nothing and shows nothing.
// The screen is a page of its own or embedded in a host view, which gives the way back.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "client/runtime/internal/context/clock.h"
#include "ui/support/feedback_service.h"

namespace vantora::ui::support {
class SupportReportService;
struct SupportReportResult;
}  // namespace vantora::ui::support

namespace vantora::ui::support_screen {

// The notices the screen shows: their element keys, and the durations (ms) the views use.
inline constexpr char kFeedbackSuccessKey[] = "feedback-success-snackbar";
inline constexpr char kFeedbackRateLimitKey[] = "feedback-rate-limit-snackbar";
inline constexpr char kFeedbackErrorKey[] = "feedback-error-snackbar";
inline constexpr char kFeedbackFatalKey[] = "feedback-fatal-error-snackbar";
inline constexpr char kFeedbackNoticeKey[] = "feedback-notice-snackbar";
// A notice of the toolkit's default length.
inline constexpr int kNoticeDefaultMs = 4000;

// The session client's support bundle: `done` gets the zip's path the host saved, or the
// failure's Russian text.
using SupportBundleRequest =
    std::function<void(std::function<void(std::expected<QString, QString>)> done)>;

// The system's open-file dialog for a screenshot: `done` gets the chosen file's path, or none
// when the user cancelled or the dialog failed; on `owner`'s thread, never when it went first.
using ScreenshotPicker =
    std::function<void(QObject* owner, std::function<void(std::optional<QString>)> done)>;

// The system's dialog: the open-file dialog shown by Windows PowerShell from the system folder
// (never the search path), run off the UI thread.
ScreenshotPicker SystemScreenshotPicker();

class FeedbackScreenController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The window program makes the feedback screen controller.")
  Q_PROPERTY(bool embedded READ embedded CONSTANT)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(bool attachLog READ attachLog WRITE setAttachLog NOTIFY changed)
  Q_PROPERTY(bool hasScreenshot READ hasScreenshot NOTIFY changed)
  Q_PROPERTY(QString screenshotName READ screenshotName NOTIFY changed)
  Q_PROPERTY(QString screenshotSize READ screenshotSize NOTIFY changed)

 public:
  struct Options {
    bool embedded = false;
    // The stored subscription's link, when there is one (the session client's getSubscription).
    std::function<std::optional<QString>()> subscriptionUrl = nullptr;
    // None: no session client, and the quick diagnostics send the masked local log instead.
    SupportBundleRequest saveSupportReport = nullptr;
    support::FeedbackService* feedback = nullptr;       // none: the process's service
    support::SupportReportService* reports = nullptr;   // none: the process's service
    ScreenshotPicker pickScreenshot = nullptr;           // none: the system's dialog
    // The local logs for a report. None: the service host's and the engine's logs.
    std::function<QString()> localLogs = nullptr;
    Clock* clock = nullptr;  // not owned; none: the system clock (the diagnostics file's name)
  };

  explicit FeedbackScreenController(Options options, QObject* parent = nullptr);
  ~FeedbackScreenController() override;

  bool embedded() const { return options_.embedded; }
  bool sending() const { return sending_; }
  bool attachLog() const { return attach_log_; }
  void setAttachLog(bool value);
  bool hasScreenshot() const { return screenshot_.has_value(); }
  QString screenshotName() const { return screenshot_ ? screenshot_->fileName : QString(); }
  // "<KiB with one decimal> КБ".
  QString screenshotSize() const;

  // The screen was shown: a fresh form. Work of an earlier showing answers nobody.
  Q_INVOKABLE void open();
  // The screen went away.
  Q_INVOKABLE void dismiss();
  Q_INVOKABLE void submit(const QString& description);
  Q_INVOKABLE void sendQuickDiagnostics();
  Q_INVOKABLE void pickScreenshot();
  Q_INVOKABLE void removeScreenshot();
  // Leaves the screen: the host's way back when embedded, else the page is left.
  Q_INVOKABLE void close();

  // A picked file: at most 2 MiB becomes the screenshot, a larger one is refused with a notice.
  void applyScreenshot(const QString& fileName, const QByteArray& bytes);
  static QString contentTypeForName(const QString& fileName);

 signals:
  void changed();
  void notice(const QString& key, const QString& text, int durationMs);
  void closeRequested();

 private:
  bool Shown(uint64_t showing) const { return shown_ && showing == showing_; }
  void SetSending(bool value);
  std::optional<QString> SubscriptionUrl() const;
  void ShowReportResult(const support::SupportReportResult& result);
  void UploadReport(uint64_t showing, const QString& path, const std::optional<QString>& subId);
  void Fatal(uint64_t showing);

  Options options_;
  Clock* clock_;
  bool shown_ = false;
  uint64_t showing_ = 0;
  bool sending_ = false;
  bool attach_log_ = true;
  std::optional<support::FeedbackAttachment> screenshot_;
};

}  // namespace vantora::ui::support_screen
