/*
 * Holds the form of the feedback screen and runs its actions: a written report, a one-click
 * diagnostics upload and the choice of a screenshot. open() starts a showing with a new number in
 * showing_; an operation captures that number, and its answer must pass Shown() before it may
 * touch the form. Both sends set sending_ and block each other until an answer or Fatal() clears
 * it. submit() goes through the feedback service, while sendQuickDiagnostics() obtains a file and
 * hands it to UploadReport(). The callbacks hold a QPointer because they can run after the
 * controller is destroyed.
 */
#include "ui/support_screen/feedback_screen_controller.h"

#include <QDebug>
#include <QPointer>
#include <chrono>
#include <filesystem>

#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "client/runtime/platform/process/system_programs.h"
#include "ui/support/backend_post.h"
#include "ui/support/crash_report_service.h"
#include "ui/support/support_report_service.h"
#include "ui/support_screen/support_page.h"
#include "ui/support_screen/support_text.h"

namespace vantora::ui::support_screen {
namespace {

namespace stdfs = std::filesystem;
using support::FeedbackResult;
using support::FeedbackService;
using support::FeedbackStatus;
using support::SupportReportResult;
using support::SupportReportService;

// The dialog script: the Windows Forms open-file dialog; the chosen file's path on standard
// output when it ends with OK, nothing otherwise.
constexpr char kPickScript[] =
    "Add-Type -AssemblyName System.Windows.Forms; "
    "$d = New-Object System.Windows.Forms.OpenFileDialog; "
    "$d.Filter = 'Изображения (*.png;*.jpg;*.jpeg)|*.png;*.jpg;*.jpeg|Все файлы (*.*)|*.*'; "
    "$d.Title = 'Выберите скриншот'; "
    "if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) "
    "{ [Console]::Out.Write($d.FileName) }";
// The dialog waits for the user; past this it is given up.
constexpr auto kPickTimeout = std::chrono::minutes(30);

// Writes the quick diagnostics' text as "vantora-diag-<ms>.txt" in the account's own checked
// Vantora folder (never a folder other accounts share), refusing any file already there.
Result<stdfs::path> WriteDiagnosticsFile(int64_t millis, const QString& text) {
  const std::vector<stdfs::path> bases = platform::UserAppDataFolders();
  if (bases.empty()) return Error::WithText("diagnostics_file_failed", "no application folder");
  Result<stdfs::path> folder = platform::UserFolderIn(bases.front(), "Vantora");
  if (!folder) return folder.error();
  const QByteArray bytes = text.toUtf8();
  // The text goes to a temporary file first and gets its final name only once written, so a failed
  // write leaves no half-filled report under that name.
  Result<stdfs::path> temp = fs::WriteTempExclusive(
      *folder, ".vantora-diag-", std::string_view(bytes.constData(), size_t(bytes.size())));
  if (!temp) return temp.error();
  const stdfs::path target = *folder / ("vantora-diag-" + std::to_string(millis) + ".txt");
  // The outcome is held until after the clean-up, so the temporary file is removed whether or not
  // the final name was free. A failed removal does not change the result.
  const Status linked = fs::CreateOnce(*temp, target);
  std::error_code ignored;
  stdfs::remove(*temp, ignored);
  if (!linked) return linked.error();
  return target;
}

}  // namespace

ScreenshotPicker SystemScreenshotPicker() {
  return [](QObject* owner, std::function<void(std::optional<QString>)> done) {
    support::RunOffThread<std::optional<QString>>(
        owner,
        []() -> std::optional<QString> {
          const stdfs::path system = platform::SystemFolder();
          // A missing system folder, a failed start, a timeout, a non-zero exit and a cancelled
          // dialog all end as no path, so the caller cannot tell them apart.
          if (system.empty()) return std::nullopt;
          // The dialog is a Windows Forms one: its thread must be a single-threaded apartment.
          const platform::SpawnOptions options =
              platform::SystemPowerShell(system, kPickScript, {}, {"-NoProfile", "-STA"});
          Result<platform::BoundedRun> run =
              platform::RunBounded(Context::Background(), options, kPickTimeout);
          if (!run) {
            qDebug().noquote() << "Windows pick file failed:"
                               << QString::fromStdString(run.error().Text());
            return std::nullopt;
          }
          const QString chosen = QString::fromUtf8(run->stdout_text).trimmed();
          // On Cancel the script prints nothing, so empty output is what marks a cancelled dialog.
          if (run->timed_out || run->exit.exit_code != 0 || chosen.isEmpty()) return std::nullopt;
          return chosen;
        },
        std::move(done));
  };
}

// clock_ is chosen from options_, not from the moved-from parameter; this works because options_
// is declared before clock_ and so is initialized first.
FeedbackScreenController::FeedbackScreenController(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &Clock::System()) {
  // Filling the defaults here lets the other methods use these members without null checks.
  // subscriptionUrl and saveSupportReport stay empty when not given, because their absence selects
  // a different path later.
  if (options_.feedback == nullptr) options_.feedback = &FeedbackService::instance();
  if (options_.reports == nullptr) options_.reports = &SupportReportService::instance();
  if (!options_.pickScreenshot) options_.pickScreenshot = SystemScreenshotPicker();
  if (!options_.localLogs) {
    options_.localLogs = [] { return FeedbackService::collectLocalLogs(QStringLiteral("windows")); };
  }
}

FeedbackScreenController::~FeedbackScreenController() = default;

void FeedbackScreenController::setAttachLog(bool value) {
  // The choice is frozen while a send runs. Setting the value it already has emits nothing, which
  // keeps a two-way binding from going round.
  if (sending_ || attach_log_ == value) return;
  attach_log_ = value;
  emit changed();
}

QString FeedbackScreenController::screenshotSize() const {
  if (!screenshot_) return QString();
  // 1536 bytes read as "1.5 КБ"; an attached empty file reads as "0.0 КБ", while no attachment
  // gives an empty string.
  return QString::number(double(screenshot_->bytes.size()) / 1024.0, 'f', 1) +
         QStringLiteral(" КБ");
}

void FeedbackScreenController::open() {
  // A new number makes answers of earlier showings stale: a send begun in showing 1 is ignored
  // after dismiss() moves to 2 and open() to 3, even though the screen is shown again.
  ++showing_;
  shown_ = true;
  sending_ = false;
  attach_log_ = true;
  screenshot_.reset();
  emit changed();
}

// Does not cancel running work, only makes its answer stale. sending_ may stay set here; the next
// open() clears it.
void FeedbackScreenController::dismiss() {
  shown_ = false;
  ++showing_;
}

void FeedbackScreenController::SetSending(bool value) {
  sending_ = value;
  emit changed();
}

std::optional<QString> FeedbackScreenController::SubscriptionUrl() const {
  if (!options_.subscriptionUrl) return std::nullopt;
  std::optional<QString> url = options_.subscriptionUrl();
  // An empty link counts as no link, so the callers have a single "none" case to handle.
  if (!url || url->isEmpty()) return std::nullopt;
  return url;
}

// Ends an operation that failed before its upload began. The busy flag is cleared but the screen
// stays open, so the user can try again.
void FeedbackScreenController::Fatal(uint64_t showing) {
  if (!Shown(showing)) return;
  SetSending(false);
  emit notice(Ru(kFeedbackFatalKey), Ru("Попробуйте позже"), 3000);
}

void FeedbackScreenController::submit(const QString& description) {
  if (sending_) return;
  const QString text = description.trimmed();
  if (text.isEmpty()) {
    emit notice(Ru(kFeedbackNoticeKey), Ru("Пожалуйста, опишите возникшую проблему"), 2000);
    return;
  }
  // Set only after the blank check, so a refused description leaves the form idle.
  SetSending(true);
  const uint64_t showing = showing_;
  const std::optional<QString> url = SubscriptionUrl();
  const std::optional<QString> sub_id = support::CrashReportService::extractSubId(url);
  std::optional<QString> log;
  // The logs are read and masked on the calling thread, and only when the user left them attached.
  // Both the id and the whole link are passed, since a log can contain either.
  if (attach_log_) log = FeedbackService::sanitizeAndTruncateLogs(options_.localLogs(), sub_id, url);
  QPointer<FeedbackScreenController> self(this);
  options_.feedback->sendFeedback(
      log, screenshot_, sub_id, text, [self, showing](FeedbackResult result) {
        if (!self || !self->Shown(showing)) return;
        // Must come before close(), which does nothing while sending_ is set.
        self->SetSending(false);
        switch (result.status) {
          case FeedbackStatus::kSuccess:
            emit self->notice(Ru(kFeedbackSuccessKey), Ru("Отчёт успешно отправлен. Спасибо!"),
                              3000);
            self->close();
            return;
          case FeedbackStatus::kRateLimited:
            emit self->notice(Ru(kFeedbackRateLimitKey), result.message, 3000);
            return;
          // Any other status is shown with the service's own message, and the form stays open with
          // its contents.
          default:
            emit self->notice(Ru(kFeedbackErrorKey), result.message, 3000);
        }
      });
}

void FeedbackScreenController::sendQuickDiagnostics() {
  if (sending_) return;
  SetSending(true);
  const uint64_t showing = showing_;
  const std::optional<QString> sub_id =
      support::CrashReportService::extractSubId(SubscriptionUrl());
  if (options_.saveSupportReport) {
    QPointer<FeedbackScreenController> self(this);
    options_.saveSupportReport([self, showing, sub_id](std::expected<QString, QString> path) {
      // Only the controller's existence is checked here; the showing is checked later, by Fatal()
      // or by the upload's callback.
      if (!self) return;
      if (!path || path->isEmpty()) {
        // error() may be read only when there is no value; an empty path is a failure too, but
        // carries no error to log.
        if (!path) qDebug().noquote() << "Support report failed:" << path.error();
        return self->Fatal(showing);
      }
      self->UploadReport(showing, *path, sub_id);
    });
    return;
  }
  const QString text = FeedbackService::sanitizeAndTruncateLogs(options_.localLogs(), sub_id);
  // The milliseconds become the file's name, so two runs in the same millisecond collide and the
  // second ends in Fatal().
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                             clock_->Now().time_since_epoch())
                             .count();
  Result<stdfs::path> file = WriteDiagnosticsFile(millis, text);
  if (!file) {
    qDebug().noquote() << "Diagnostics file failed:" << QString::fromStdString(file.error().Text());
    return Fatal(showing);
  }
  UploadReport(showing, QString::fromStdString(file->string()), sub_id);
}

// The common last step of both diagnostics routes; the caller has already set sending_, and this
// callback clears it before the result is shown.
void FeedbackScreenController::UploadReport(uint64_t showing, const QString& path,
                                            const std::optional<QString>& subId) {
  QPointer<FeedbackScreenController> self(this);
  options_.reports->uploadReportArchive(
      path, QStringLiteral("windows"), subId, std::nullopt,
      [self, showing](SupportReportResult result) {
        if (!self || !self->Shown(showing)) return;
        self->SetSending(false);
        self->ShowReportResult(result);
      });
}

void FeedbackScreenController::ShowReportResult(const SupportReportResult& result) {
  const ReportNotice shown = NoticeForReport(result);
  emit notice(shown.key, shown.text, shown.durationMs);
  // close() takes effect here because the upload's callback has already cleared sending_. A failed
  // report leaves the screen open.
  if (shown.sent) close();
}

// Picking does not set sending_, so the form stays usable while the dialog is open.
void FeedbackScreenController::pickScreenshot() {
  if (sending_) return;
  const uint64_t showing = showing_;
  QPointer<FeedbackScreenController> self(this);
  options_.pickScreenshot(this, [self, showing](std::optional<QString> path) {
    // No path means no choice was made: an earlier screenshot stays and no notice appears.
    if (!self || !path) return;
    Result<fs::CappedRead> read =
        fs::ReadCapped(path->toStdString(), size_t(support::kFeedbackScreenshotLimit));
    if (!read) {
      qDebug().noquote() << "Windows pick file failed:" << QString::fromStdString(read.error().Text());
      return;
    }
    // The dialog can outlive the showing that opened it, so a late choice must not land in a newer
    // form.
    if (!self->Shown(showing)) return;
    // Takes the later of the two separators: in "C:\pics\shot.png" it is at 7, so the name starts
    // at 8. With neither present, -1 + 1 = 0 keeps the whole string.
    const QString name = path->mid(std::max(path->lastIndexOf(QLatin1Char('\\')),
                                            path->lastIndexOf(QLatin1Char('/'))) + 1);
    self->applyScreenshot(name, QByteArray::fromStdString(read->data));
  });
}

void FeedbackScreenController::applyScreenshot(const QString& fileName, const QByteArray& bytes) {
  // Exactly the limit is accepted. A refusal returns before the assignment, so the earlier
  // screenshot is kept.
  if (bytes.size() > support::kFeedbackScreenshotLimit) {
    emit notice(Ru(kFeedbackNoticeKey), Ru("Размер скриншота не должен превышать 2 МБ"), 3000);
    return;
  }
  screenshot_ = support::FeedbackAttachment{fileName, bytes, contentTypeForName(fileName)};
  emit changed();
}

// Decides by the name's ending alone, ignoring case; the bytes are not looked at. Anything
// unmatched, including a name without an extension, becomes image/png.
QString FeedbackScreenController::contentTypeForName(const QString& fileName) {
  const QString name = fileName.toLower();
  if (name.endsWith(QLatin1String(".jpg")) || name.endsWith(QLatin1String(".jpeg"))) {
    return QStringLiteral("image/jpeg");
  }
  if (name.endsWith(QLatin1String(".gif"))) return QStringLiteral("image/gif");
  if (name.endsWith(QLatin1String(".webp"))) return QStringLiteral("image/webp");
  return QStringLiteral("image/png");
}

void FeedbackScreenController::removeScreenshot() {
  if (sending_ || !screenshot_) return;
  screenshot_.reset();
  emit changed();
}

// Only asks to leave: shown_ and showing_ stay as they are until dismiss() is called.
void FeedbackScreenController::close() {
  if (sending_) return;
  emit closeRequested();
}

}  // namespace vantora::ui::support_screen
