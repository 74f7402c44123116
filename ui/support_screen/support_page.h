// The support destination's state: its entries (write to support, send the diagnostics, open the
// diagnostics console when the client offers it, in the advanced mode), the embedded feedback
// screen shown in place of them when the user writes to support, and the diagnostics upload the
// second entry runs (the host's support bundle sent as the support report upload, its answer as a
// notice). Also the messenger login's launcher, one flow per opening.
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

// A notice for a finished report upload: "Отчёт №<id> отправлен — мы посмотрим", or the error.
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

  // The first entry: the embedded feedback screen in place of the entries.
  Q_INVOKABLE void writeSupport();
  // The feedback screen's way back.
  Q_INVOKABLE void hideFeedback();
  Q_INVOKABLE void sendDiagnostics();
  Q_INVOKABLE void openDiagnostics();

 signals:
  void changed();
  // Someone asked for the feedback screen: the views bring the support destination forward.
  void feedbackRequested();
  void notice(const QString& key, const QString& text, int durationMs);

 private:
  Options options_;
  bool feedback_shown_ = false;
  bool sending_ = false;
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

  // Shows the login (a running one stays).
  Q_INVOKABLE void open();
  // The sheet closed: the flow is disposed.
  Q_INVOKABLE void finish();

 signals:
  void flowChanged();

 private:
  FlowFactory factory_;
  std::unique_ptr<TelegramLoginFlowController, void (*)(TelegramLoginFlowController*)> flow_;
};

}  // namespace vantora::ui::support_screen
