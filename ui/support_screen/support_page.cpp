/*
 * Runs the support destination: a diagnostics upload with its failure dialog, the switch to the
 * feedback form, and the opening of the messenger login. An upload goes from the bundle callback
 * to the report service and ends in a notice or in a stored failure, which the save, retry and
 * dismiss answers then consume. The page tells its state changes through one signal, after which
 * views reread the properties. The login launcher is separate and holds at most one flow at a
 * time.
 */
#include "ui/support_screen/support_page.h"

#include <QDebug>
#include <QPointer>

#include "ui/settings/settings_service.h"
#include "ui/support/backend_post.h"
#include "ui/support/crash_report_service.h"
#include "ui/support/support_report_service.h"
#include "ui/support_screen/report_fallback.h"
#include "ui/support_screen/support_text.h"

namespace vantora::ui::support_screen {
namespace {

// A report that did not arrive, when nothing says why; its notice stays this long.
constexpr char kReportNotSent[] = "Не удалось отправить отчёт. Попробуйте ещё раз";
constexpr int kReportFailureMs = 5000;
// The failure dialog's text: the reason (this when there is none), then the way out.
constexpr char kReportFailedDefault[] = "Не удалось отправить отчёт.";
constexpr char kReportFailedHint[] = "\n\nМожно сохранить файл отчёта и отправить его вручную.";
constexpr char kReportSavedText[] =
    "Отчёт сохранён в папку «Загрузки». Отправьте этот файл в поддержку в боте";
constexpr char kReportSavedAction[] = "Понятно";

QString ReportSentText(qint64 id) {
  return Ru("Отчёт №") + QString::number(id) + Ru(" отправлен — мы посмотрим");
}

// A flow may still be drawn when its sheet closes: it stops at once and goes with the event loop.
void DisposeLater(TelegramLoginFlowController* flow) {
  if (flow == nullptr) return;
  // Closing can begin inside the flow's own closeRequested signal, so deleting it directly here
  // would destroy the sender while it is still emitting.
  flow->dispose();
  flow->deleteLater();
}

}  // namespace

// A success without a report id is shown as an error, since the text needs the number: id 42 gives
// "Отчёт №42 отправлен — мы посмотрим".
ReportNotice NoticeForReport(const support::SupportReportResult& result) {
  if (result.success && result.reportId) {
    return {Ru(kFeedbackSuccessKey), ReportSentText(*result.reportId), kNoticeDefaultMs, true};
  }
  return {Ru(kFeedbackErrorKey),
          result.message.value_or(Ru(kReportNotSent)), kReportFailureMs, false};
}

SupportPageController::SupportPageController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  if (options_.reports == nullptr) options_.reports = &support::SupportReportService::instance();
  if (options_.settings != nullptr) {
    connect(options_.settings, &settings::SettingsService::changed, this,
            &SupportPageController::changed);
  }
}

bool SupportPageController::diagnosticsAvailable() const {
  if (!options_.openDiagnostics) return false;
  return options_.settings == nullptr ||
         options_.settings->settings().mode() == settings::ClientMode::kAdvanced;
}

SupportPageController::~SupportPageController() = default;

void SupportPageController::writeSupport() {
  if (!feedback_shown_) {
    feedback_shown_ = true;
    emit changed();
  }
  // Sent even when the form is already shown, so a repeated request still brings the destination
  // forward.
  emit feedbackRequested();
}

void SupportPageController::hideFeedback() {
  if (!feedback_shown_) return;
  feedback_shown_ = false;
  emit changed();
}

void SupportPageController::openDiagnostics() {
  if (diagnosticsAvailable()) options_.openDiagnostics();
}

QString SupportPageController::reportFailureText() const {
  if (!failure_) return {};
  return failure_->message.value_or(Ru(kReportFailedDefault)) + Ru(kReportFailedHint);
}

void SupportPageController::sendDiagnostics() {
  if (sending_) return;
  if (!options_.saveSupportReport) {
    emit notice(Ru(kReportErrorKey), Ru(kReportNotSent), kNoticeDefaultMs);
    return;
  }
  // Set before the request: the callback may run before saveSupportReport returns, and Finish must
  // then find the flag to clear.
  sending_ = true;
  emit changed();
  std::optional<QString> url;
  if (options_.subscriptionUrl) url = options_.subscriptionUrl();
  const std::optional<QString> sub_id = support::CrashReportService::extractSubId(url);
  // The bundle and the upload may finish after the controller is gone, so both callbacks check
  // this pointer first.
  QPointer<SupportPageController> self(this);
  options_.saveSupportReport([self, sub_id](std::expected<QString, QString> path) {
    if (!self) return;
    // An empty path counts as a failure too. There is no file to offer for saving, so this ends in
    // a notice and not in the dialog.
    if (!path || path->isEmpty()) {
      qDebug().noquote() << "Support report failed:" << (path ? QString() : path.error());
      self->Finish();
      emit self->notice(Ru(kReportErrorKey), Ru(kReportNotSent), kNoticeDefaultMs);
      return;
    }
    self->options_.reports->uploadReportArchive(
        *path, QStringLiteral("windows"), sub_id, std::nullopt,
        [self, made = *path](support::SupportReportResult result) {
          if (!self) return;
          // sending_ is cleared before the result is told, so a listener that starts a new upload
          // at once is not turned away.
          self->Finish();
          if (result.success && result.reportId) {
            emit self->notice(Ru(kReportSentKey), ReportSentText(*result.reportId),
                              kReportNoticeMs);
            return;
          }
          self->ShowFailure({result.message, result.rateLimited, made});
        });
  });
}

void SupportPageController::Finish() {
  sending_ = false;
  emit changed();
}

void SupportPageController::ShowFailure(Failure failure) {
  failure_ = std::move(failure);
  emit changed();
}

void SupportPageController::dismissReportFailure() {
  if (!failure_) return;
  failure_.reset();
  emit changed();
}

void SupportPageController::retryReport() {
  if (!failure_) return;
  // The old failure goes first, as sendDiagnostics does not clear it and the dialog would stay
  // open during the new upload.
  dismissReportFailure();
  sendDiagnostics();
}

void SupportPageController::saveReportFile() {
  if (!failure_) return;
  // Copied before the dismissal, which destroys failure_ and the path in it.
  const QString path = failure_->path;
  dismissReportFailure();
  // The copy and the shell's start block: off the UI thread, the notice once both are done.
  support::RunOffThread<QString>(
      this,
      [path] {
        const QString kept = SaveReportToDownloads(path);
        if (!OpenFolderWithFile(kept)) qDebug() << "Support report fallback: the folder did not open";
        return kept;
      },
      [this](const QString&) {
        emit persistentNotice(Ru(kReportFallbackKey), Ru(kReportSavedText), Ru(kReportSavedAction),
                              kReportNoticeMs);
      });
}

TelegramLoginLauncher::TelegramLoginLauncher(FlowFactory factory, QObject* parent)
    : QObject(parent), factory_(std::move(factory)), flow_(nullptr, &DisposeLater) {}

TelegramLoginLauncher::~TelegramLoginLauncher() = default;

void TelegramLoginLauncher::open() {
  if (flow_) return;
  std::unique_ptr<TelegramLoginFlowController> made;
  try {
    if (factory_) made = factory_();
  } catch (const std::exception& e) {
    emit openFailed(QString::fromUtf8(e.what()));
    return;
  }
  if (!made) {
    emit openFailed(Ru("вход через бота недоступен"));
    return;
  }
  flow_.reset(made.release());
  connect(flow_.get(), &TelegramLoginFlowController::closeRequested, this,
          &TelegramLoginLauncher::finish);
  emit flowChanged();
}

void TelegramLoginLauncher::finish() {
  if (!flow_) return;
  // reset clears the pointer before it runs the deleter, so a closeRequested raised during dispose
  // would find no flow and return.
  flow_.reset();
  emit flowChanged();
}

void TelegramLoginLauncher::sheetFailed(const QString& text) {
  // Ends the flow first: open returns early while one is held, so a listener could not try again
  // from openFailed.
  finish();
  emit openFailed(text);
}

}  // namespace vantora::ui::support_screen
