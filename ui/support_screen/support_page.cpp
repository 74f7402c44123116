#include "ui/support_screen/support_page.h"

#include <QDebug>
#include <QPointer>

#include "ui/settings/settings_service.h"
#include "ui/support/crash_report_service.h"
#include "ui/support/support_report_service.h"
#include "ui/support_screen/support_text.h"

namespace vantora::ui::support_screen {
namespace {

// A report that did not arrive, when nothing says why; its notice stays this long.
constexpr char kReportNotSent[] = "Не удалось отправить отчёт. Попробуйте ещё раз";
constexpr int kReportFailureMs = 5000;

// A flow may still be drawn when its sheet closes: it stops at once and goes with the event loop.
void DisposeLater(TelegramLoginFlowController* flow) {
  if (flow == nullptr) return;
  flow->dispose();
  flow->deleteLater();
}

}  // namespace

ReportNotice NoticeForReport(const support::SupportReportResult& result) {
  if (result.success && result.reportId) {
    return {Ru(kFeedbackSuccessKey),
            Ru("Отчёт №") + QString::number(*result.reportId) + Ru(" отправлен — мы посмотрим"),
            kNoticeDefaultMs, true};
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

void SupportPageController::sendDiagnostics() {
  if (sending_) return;
  if (!options_.saveSupportReport) {
    emit notice(Ru(kFeedbackErrorKey), Ru(kReportNotSent), kReportFailureMs);
    return;
  }
  sending_ = true;
  emit changed();
  std::optional<QString> url;
  if (options_.subscriptionUrl) url = options_.subscriptionUrl();
  const std::optional<QString> sub_id = support::CrashReportService::extractSubId(url);
  QPointer<SupportPageController> self(this);
  auto finish = [self](const ReportNotice& shown) {
    if (!self) return;
    self->sending_ = false;
    emit self->changed();
    emit self->notice(shown.key, shown.text, shown.durationMs);
  };
  options_.saveSupportReport([self, sub_id, finish](std::expected<QString, QString> path) {
    if (!self) return;
    if (!path || path->isEmpty()) {
      const QString why = path ? QString() : path.error();
      qDebug().noquote() << "Support report failed:" << why;
      return finish({Ru(kFeedbackErrorKey),
                     why.isEmpty() ? Ru(kReportNotSent) : why, kReportFailureMs, false});
    }
    self->options_.reports->uploadReportArchive(
        *path, QStringLiteral("windows"), sub_id, std::nullopt,
        [finish](support::SupportReportResult result) { finish(NoticeForReport(result)); });
  });
}

TelegramLoginLauncher::TelegramLoginLauncher(FlowFactory factory, QObject* parent)
    : QObject(parent), factory_(std::move(factory)), flow_(nullptr, &DisposeLater) {}

TelegramLoginLauncher::~TelegramLoginLauncher() = default;

void TelegramLoginLauncher::open() {
  if (flow_ || !factory_) return;
  std::unique_ptr<TelegramLoginFlowController> made = factory_();
  if (!made) return;
  flow_.reset(made.release());
  connect(flow_.get(), &TelegramLoginFlowController::closeRequested, this,
          &TelegramLoginLauncher::finish);
  emit flowChanged();
}

void TelegramLoginLauncher::finish() {
  if (!flow_) return;
  flow_.reset();
  emit flowChanged();
}

}  // namespace vantora::ui::support_screen
