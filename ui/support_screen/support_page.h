// The support destination's state: its entries (write to support, send the diagnostics, open the
// diagnostics console when the client offers it, in the advanced mode), the embedded feedback
// screen shown in place of them when the user writes to support, and the diagnostics upload the
// second entry runs (the host's support bundle sent as the support report upload: its number as a
// notice, or, when it did not arrive, the failure dialog that offers to save the report file in
// the Downloads folder or to send a new one). Also the messenger login's launcher, one flow per
// opening.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/support_screen/feedback_screen_controller.h"
#include "ui/support_screen/telegram_login_flow.h"

namespace vantora::ui::settings {
class SettingsService;
}  // namespace vantora::ui::settings

namespace vantora::ui::support {
class SupportReportService;
struct SupportReportResult;
}  // namespace vantora::ui::support

namespace vantora::ui::support_screen {

// The support destination's notices: a report sent, a report that could not be made, and the
// report file left in the Downloads folder.
inline constexpr char kReportSentKey[] = "vuru-support-report-snack";
inline constexpr char kReportErrorKey[] = "vuru-support-report-error-snack";
inline constexpr char kReportFallbackKey[] = "vuru-support-report-fallback-snack";
inline constexpr int kReportNoticeMs = 8000;

// The feedback screen's notice for a finished report upload: "Отчёт №<id> отправлен — мы
// посмотрим", or the error.
struct ReportNotice {
  QString key;
  QString text;
  int durationMs = 0;
  bool sent = false;
};
ReportNotice NoticeForReport(const support::SupportReportResult& result);

class SupportPageController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The window program makes the support page.")
  Q_PROPERTY(bool feedbackShown READ feedbackShown NOTIFY changed)
  Q_PROPERTY(bool sendingDiagnostics READ sendingDiagnostics NOTIFY changed)
  Q_PROPERTY(bool diagnosticsAvailable READ diagnosticsAvailable NOTIFY changed)
  // The failure dialog of a report that did not arrive: open, its text, and whether it offers to
  // send again (not after the backend's rate limit).
  Q_PROPERTY(bool reportFailureOpen READ reportFailureOpen NOTIFY changed)
  Q_PROPERTY(QString reportFailureText READ reportFailureText NOTIFY changed)
  Q_PROPERTY(bool reportRetryOffered READ reportRetryOffered NOTIFY changed)

 public:
  struct Options {
    SupportBundleRequest saveSupportReport = nullptr;
    std::function<std::optional<QString>()> subscriptionUrl = nullptr;
    support::SupportReportService* reports = nullptr;  // none: the process's service
    // Opens the diagnostics console; none: the entry is not shown.
    std::function<void()> openDiagnostics = nullptr;
    // The console is offered only in the advanced client mode of these settings (followed as
    // they change); none: whenever `openDiagnostics` is given.
    settings::SettingsService* settings = nullptr;
  };

  explicit SupportPageController(Options options, QObject* parent = nullptr);
  ~SupportPageController() override;

  bool feedbackShown() const { return feedback_shown_; }
  bool sendingDiagnostics() const { return sending_; }
  bool diagnosticsAvailable() const;
  bool reportFailureOpen() const { return failure_.has_value(); }
  QString reportFailureText() const;
  bool reportRetryOffered() const { return failure_ && !failure_->rateLimited; }

  // The first entry: the embedded feedback screen in place of the entries.
  Q_INVOKABLE void writeSupport();
  // The feedback screen's way back.
  Q_INVOKABLE void hideFeedback();
  // The host's support bundle, uploaded (ignored while one is sent).
  Q_INVOKABLE void sendDiagnostics();
  Q_INVOKABLE void openDiagnostics();
  // The failure dialog's answers. Save: the dialog closes; the report is left in the Downloads
  // folder (SaveReportToDownloads), the folder is opened with it selected, and a notice that
  // stays until the user dismisses it says where it is, even when the copy could not be made.
  // Retry: the dialog closes and a new report is made and sent. Dismiss: it closes.
  Q_INVOKABLE void saveReportFile();
  Q_INVOKABLE void retryReport();
  Q_INVOKABLE void dismissReportFailure();

 signals:
  void changed();
  // Someone asked for the feedback screen: the views bring the support destination forward.
  void feedbackRequested();
  void notice(const QString& key, const QString& text, int durationMs);
  // A notice that stays until its action (which only dismisses it) is pressed.
  void persistentNotice(const QString& key, const QString& text, const QString& action,
                        int durationMs);

 private:
  // A report that did not arrive, as its dialog shows it, and the file it was made in.
  struct Failure {
    std::optional<QString> message;
    bool rateLimited = false;
    QString path;
  };
  void Finish();
  void ShowFailure(Failure failure);

  Options options_;
  bool feedback_shown_ = false;
  bool sending_ = false;
  std::optional<Failure> failure_;
};

// Opens the messenger login: one flow (with its own backend service) per opening, handed to the
// sheet through `flow`, disposed when the sheet closes.
class TelegramLoginLauncher : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The window program makes the login launcher.")
  Q_PROPERTY(vantora::ui::support_screen::TelegramLoginFlowController* flow READ flow NOTIFY
                 flowChanged)

 public:
  // Makes the flow of one opening; its closeRequested ends the opening.
  using FlowFactory = std::function<std::unique_ptr<TelegramLoginFlowController>()>;

  explicit TelegramLoginLauncher(FlowFactory factory, QObject* parent = nullptr);
  ~TelegramLoginLauncher() override;

  TelegramLoginFlowController* flow() const { return flow_.get(); }

  // Shows the login (a running one stays). A flow that cannot be made is told by openFailed.
  Q_INVOKABLE void open();
  // The sheet closed: the flow is disposed.
  Q_INVOKABLE void finish();
  // The sheet could not be made (its view did not load): the flow is disposed and the failure
  // told, as for a flow that cannot be made.
  Q_INVOKABLE void sheetFailed(const QString& text);

 signals:
  void flowChanged();
  // Opening the login failed; `text` says why.
  void openFailed(const QString& text);

 private:
  FlowFactory factory_;
  std::unique_ptr<TelegramLoginFlowController, void (*)(TelegramLoginFlowController*)> flow_;
};

}  // namespace vantora::ui::support_screen
