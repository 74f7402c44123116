/*
 * Finds a crash that the service host left on disk and reports it until a delivery is
 * acknowledged. checkAndReport first passes its gates (reporting enabled, the hourly interval, a
 * data folder), then detectPendingCrash takes the JSON record or, failing that, parses the end of
 * the host's log. The texts are masked and handed to the report service. Only when it answers that
 * the report was delivered are the time and signature remembered and the pending record removed,
 * so a failed delivery leaves everything in place for the next call.
 */
#include "ui/support/service_crash_reporter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringConverter>
#include <QStringList>
#include <chrono>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "ui/support/crash_report_service.h"
#include "ui/support/domain_fallback.h"
#include "ui/support/iso_time.h"
#include "ui/support/log_sanitizer.h"
#include "ui/support/log_tail.h"

namespace vantora::ui::support {
namespace {

constexpr auto kReportInterval = std::chrono::hours(1);
constexpr char kPendingFile[] = "service-crash-pending.json";
// The log is only read here, never removed, so a crash already reported from it is found again on
// later calls; the remembered signature is what stops it.
constexpr char kHostLog[] = "service-host.log";
// Larger files are not the service's own records.
constexpr size_t kPendingReadCap = 4 << 20;
// Counted in UTF-16 units and applied to a trace built from the log, before masking, which can
// lengthen it again.
constexpr qsizetype kTraceTailLimit = 65536;
constexpr int kFrameSearchLines = 30;
constexpr qsizetype kContextLines = 100;

// The host's crash output: a task block opens with this, runtime frames start with that.
constexpr char kTaskHeader[] = "goroutine ";
constexpr char kRuntimeFramePrefix[] = "runtime.";

std::string StdText(const QString& text) { return text.toStdString(); }

// The member's text form; none when it is missing or null.
std::optional<QString> TextOf(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
      const double number = value.toDouble();
      // Whole numbers print without exponent or fraction: 3221225477 stays `3221225477`. Others
      // get 17 significant digits, enough to read the same double back, so 0.1 prints as
      // `0.10000000000000001`.
      if (number == static_cast<double>(static_cast<qint64>(number))) {
        return QString::number(static_cast<qint64>(number));
      }
      return QString::number(number, 'g', 17);
    }
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default:
      return std::nullopt;
  }
}

// Stricter than TextOf: a number in quotes gives none. A fraction is dropped, so 12.9 becomes 12.
std::optional<qint64> WholeNumberOf(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isDouble()) return std::nullopt;
  return static_cast<qint64>(value.toDouble());
}

// The whole file as strict UTF-8 text; none when it cannot be read, is larger than `cap` or is
// not UTF-8.
std::optional<QString> ReadText(const std::filesystem::path& path, size_t cap) {
  Result<fs::CappedRead> read = fs::ReadCapped(path, cap);
  if (!read || read->too_large) return std::nullopt;
  // Stateless makes a sequence cut off at the end an error at once instead of holding it back for
  // a further call.
  QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  // The type must be spelled out: the call returns a proxy that decodes only when converted to
  // QString, so with `auto` hasError() would be asked before anything was decoded.
  QString text = utf8(QByteArrayView(read->data));
  if (utf8.hasError()) return std::nullopt;
  return text;
}

ServiceCrashData FromPendingRecord(const QJsonObject& record) {
  ServiceCrashData crash;
  // Set first, because the fatal line falls back to it. The fallbacks serve only missing or null
  // members; an empty string in the record is kept.
  crash.signature = TextOf(record, "signature").value_or(QStringLiteral("SERVICE_CRASH"));
  crash.fatalLine = TextOf(record, "fatal_line").value_or(crash.signature);
  crash.topFrame = TextOf(record, "top_frame").value_or(QString());
  crash.traceTail = TextOf(record, "trace_tail").value_or(QString());
  if (std::optional<QString> stamp = TextOf(record, "timestamp")) crash.crashTime = ParseIsoDateTime(*stamp);
  crash.cpuModel = TextOf(record, "cpu_model");
  crash.cpuFeatures = TextOf(record, "cpu_features");
  crash.windowsBuild = TextOf(record, "windows_build");
  crash.runHostError = TextOf(record, "run_host_error");
  crash.gitCommit = TextOf(record, "git_commit");
  crash.exitCode = WholeNumberOf(record, "exit_code");
  crash.uptimeSeconds = WholeNumberOf(record, "uptime_seconds");
  return crash;
}

// Expects a trimmed line. The two prefixes must open it, while a signal name counts anywhere, as
// in `[signal SIGSEGV: ...]`.
bool IsFatalLine(const QString& trimmed) {
  return trimmed.startsWith(QLatin1String("panic:")) ||
         trimmed.startsWith(QLatin1String("fatal error:")) ||
         trimmed.contains(QLatin1String("SIGSEGV")) || trimmed.contains(QLatin1String("SIGABRT"));
}

bool IsTaskHeader(const QString& trimmed) { return trimmed.startsWith(QLatin1String(kTaskHeader)); }

}  // namespace

ServiceCrashReporter& ServiceCrashReporter::instance() {
  // Never deleted, so it stays valid while other statics are destroyed at exit.
  static ServiceCrashReporter* reporter = new ServiceCrashReporter();
  return *reporter;
}

ServiceCrashReporter::ServiceCrashReporter() : ServiceCrashReporter(Options{}) {}

// The later initialisers read options_, as the parameter has been moved from. Members are
// initialised in declaration order, so the class must declare options_ before reports_, clock_ and
// client_version_.
ServiceCrashReporter::ServiceCrashReporter(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      reports_(options_.reports != nullptr ? options_.reports : &CrashReportService::instance()),
      clock_(options_.clock != nullptr ? options_.clock : &Clock::System()),
      client_version_(options_.client_version.value_or(resolveClientVersion())) {}

// A folder given in the options is used as it is, without `Vantora` appended. None means that the
// system folder could not be found, and then nothing is reported.
std::optional<std::filesystem::path> ServiceCrashReporter::DataFolder() const {
  if (options_.data_folder) return options_.data_folder;
  Result<std::filesystem::path> program_data =
      platform::KnownFolder(platform::KnownFolderId::kProgramData);
  if (!program_data) return std::nullopt;
  return *program_data / "Vantora";
}

void ServiceCrashReporter::checkAndReport(const std::optional<QString>& sub_id,
                                          std::function<void(bool)> done) {
  // Queued, so `done` never runs inside checkAndReport itself, even when a gate fails at once.
  // With `this` as context the answer needs an event loop in the reporter's thread and is dropped
  // if the reporter is destroyed first.
  auto answer = [this, done](bool reported) {
    if (!done) return;
    QMetaObject::invokeMethod(this, [done, reported] { done(reported); }, Qt::QueuedConnection);
  };
  if (!reports_->isReportingEnabled()) return answer(false);
  const WallTime now = clock_->Now();
  // The hour counts from the last acknowledged delivery: after one at 10:00, a call at 10:59 stops
  // here and one at 11:00 goes on.
  if (last_acknowledged_ && *last_acknowledged_ + kReportInterval > now) return answer(false);
  const std::optional<std::filesystem::path> folder = DataFolder();
  if (!folder) return answer(false);
  std::optional<ServiceCrashData> crash = detectPendingCrash(*folder);
  if (!crash) return answer(false);
  // Like with like: the crash as read against the crash last acknowledged as read.
  if (last_signature_ == crash->signature) return answer(false);
  // Nothing has been marked or removed yet, so a crash met without an id is still there for a
  // later call that has one.
  if (!sub_id || sub_id->trimmed().isEmpty()) return answer(false);

  const QString signature = LogSanitizer::sanitizeCrashReport(crash->signature);
  const QString fatal_line = LogSanitizer::sanitizeCrashReport(crash->fatalLine);
  const QString top_frame = LogSanitizer::sanitizeCrashReport(crash->topFrame);
  const QString trace_tail = LogSanitizer::sanitize(crash->traceTail);
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["crash_type"] = "service_host";
  details["signature"] = StdText(signature);
  details["fatal_line"] = StdText(fatal_line);
  details["top_frame"] = StdText(top_frame);
  details["trace_tail"] = StdText(trace_tail);
  if (crash->crashTime) {
    details["crash_time"] = StdText(FormatUtcMillis(*crash->crashTime));
  }
  for (const auto& [key, value] : {std::pair{"cpu_model", &crash->cpuModel},
                                   std::pair{"cpu_features", &crash->cpuFeatures},
                                   std::pair{"windows_build", &crash->windowsBuild}}) {
    if (*value && !(*value)->isEmpty()) details[key] = StdText(**value);
  }
  // Numbers are written whenever present, so an exit code of 0 is kept, whereas empty texts are
  // left out.
  if (crash->exitCode) details["exit_code"] = *crash->exitCode;
  if (crash->runHostError) {
    const QString masked = LogSanitizer::sanitizeCrashReport(*crash->runHostError);
    if (!masked.isEmpty()) details["run_host_error"] = StdText(masked);
  }
  if (crash->gitCommit && !crash->gitCommit->isEmpty()) details["git_commit"] = StdText(*crash->gitCommit);
  if (crash->uptimeSeconds) details["uptime_seconds"] = *crash->uptimeSeconds;

  const QString read_signature = crash->signature;
  const std::filesystem::path pending = *folder / kPendingFile;
  reports_->reportError(
      QString::fromLatin1(kServiceHostCrashCode),
      {.errorMessage = signature,
       .stackTrace = trace_tail,
       .details = std::move(details),
       .platform = QStringLiteral("windows"),
       .subId = sub_id,
       .clientVersion = client_version_,
       .force = true},
      [this, read_signature, pending, done](bool delivered) {
        if (delivered) {
          last_acknowledged_ = clock_->Now();
          last_signature_ = read_signature;
          // A file that cannot be removed is found again and stopped by the signature check.
          IgnoreError(fs::RemoveFile(pending, true));
        }
        if (done) done(delivered);
      });
}

std::optional<ServiceCrashData> ServiceCrashReporter::detectPendingCrash(
    const std::filesystem::path& folder) {
  const std::filesystem::path pending = folder / kPendingFile;
  std::error_code ec;
  // The record goes before the log. One that cannot be read or parsed ends the search with none;
  // one that is blank, no object or lacks a boolean true in `crashed` lets the log decide. The
  // error_code form returns false on failure instead of throwing.
  if (std::filesystem::exists(pending, ec)) {
    std::optional<QString> text = ReadText(pending, kPendingReadCap);
    if (!text) return std::nullopt;
    if (!text->trimmed().isEmpty()) {
      QJsonParseError error{};
      const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
      if (error.error != QJsonParseError::NoError) return std::nullopt;
      if (document.isObject()) {
        const QJsonObject record = document.object();
        const QJsonValue crashed = record.value(QLatin1String("crashed"));
        if (crashed.isBool() && crashed.toBool()) return FromPendingRecord(record);
      }
    }
  }
  const std::filesystem::path log = folder / kHostLog;
  if (!std::filesystem::exists(log, ec)) return std::nullopt;
  // The crash is at the log's end: its newest lines, whatever the file's size.
  Result<QString> text = ReadLogTail(log);
  if (!text) return std::nullopt;
  return parseLogForServiceCrash(*text);
}

std::optional<ServiceCrashData> ServiceCrashReporter::parseLogForServiceCrash(const QString& log) {
  if (log.trimmed().isEmpty()) return std::nullopt;
  // Lines ending in CR LF keep their CR here, so comparisons use trimmed copies.
  const QStringList lines = log.split(QLatin1Char('\n'));
  qsizetype fatal = -1;
  // Searched from the end, so the newest of several crashes in the log is taken.
  for (qsizetype i = lines.size() - 1; i >= 0; --i) {
    if (IsFatalLine(lines[i].trimmed())) {
      fatal = i;
      break;
    }
  }
  if (fatal < 0) return std::nullopt;
  ServiceCrashData crash;
  crash.fatalLine = lines[fatal].trimmed();

  // The first function frame outside the runtime; the last runtime frame when there is none.
  for (qsizetype i = fatal + 1; i < lines.size() && i - fatal < kFrameSearchLines; ++i) {
    const QString frame = lines[i].trimmed();
    // Source lines are passed over too: `/src/main.go:12 +0x1d` by its slash, and a path with a
    // drive letter by the space before its offset.
    if (frame.isEmpty() || frame.startsWith(QLatin1String("[signal")) || IsTaskHeader(frame) ||
        frame.startsWith(QLatin1Char('/')) || frame.startsWith(QLatin1String("created by ")) ||
        frame.contains(QLatin1Char(' '))) {
      continue;
    }
    // Stored before the test, so a runtime frame holds the place until a later one replaces it:
    // `runtime.throw(...)` followed by `main.run(...)` ends with the latter.
    crash.topFrame = frame;
    if (!frame.startsWith(QLatin1String(kRuntimeFramePrefix))) break;
  }
  crash.signature =
      crash.topFrame.isEmpty() ? crash.fatalLine : crash.fatalLine + " / " + crash.topFrame;

  // The fatal line, up to the first task header, and the whole first task; of every later task
  // only its header.
  QStringList fatal_trace;
  QStringList other_headers;
  // The flags are never both true. For `panic: x`, `goroutine 1 [running]:`, `main.main()`,
  // `goroutine 2 [select]:`, `main.w()` the first three lines go to the trace, the second header
  // to other_headers, and `main.w()` is dropped. Without any header the trace runs to the end of
  // the log.
  bool in_fatal_task = false;
  bool fatal_task_done = false;
  for (qsizetype i = fatal; i < lines.size(); ++i) {
    const QString trimmed = lines[i].trimmed();
    if (IsTaskHeader(trimmed)) {
      if (in_fatal_task || fatal_task_done) {
        other_headers.push_back(trimmed);
        if (in_fatal_task) fatal_task_done = true;
        in_fatal_task = false;
      } else {
        fatal_trace.push_back(lines[i]);
        in_fatal_task = true;
      }
    } else if (in_fatal_task || !fatal_task_done) {
      fatal_trace.push_back(lines[i]);
    }
  }
  QStringList context;
  for (qsizetype i = 0; i < fatal; ++i) {
    if (lines[i].contains(QLatin1String("vuru_connect_timing")) ||
        lines[i].contains(QLatin1String("stage=guard_verify"))) {
      continue;
    }
    context.push_back(lines[i]);
  }
  // Keeps the newest lines, counted after the filter: of 130 the first 30 go.
  if (context.size() > kContextLines) context = context.mid(context.size() - kContextLines);

  QString tail;
  if (!context.isEmpty()) {
    tail += QStringLiteral("=== PRECEDING LOG CONTEXT ===\n") + context.join(QLatin1Char('\n')) +
            QStringLiteral("\n\n");
  }
  // The order of the sections matters, because the limit below cuts from the end: the other tasks'
  // headers are lost first, the preceding context last.
  tail += QStringLiteral("=== FATAL GOROUTINE TRACE ===\n") + fatal_trace.join(QLatin1Char('\n'));
  if (!other_headers.isEmpty()) {
    // The number leaves out the fatal task, so a dump of three tasks says `2 total`.
    tail += QStringLiteral("\n\n=== OTHER GOROUTINES (%1 total) ===\n").arg(other_headers.size()) +
            other_headers.join(QLatin1Char('\n'));
  }
  if (tail.size() > kTraceTailLimit) tail.truncate(kTraceTailLimit);
  crash.traceTail = tail;

  // Searches everything read, before and after the fatal line, and takes the newest match.
  for (qsizetype i = lines.size() - 1; i >= 0; --i) {
    const QString trimmed = lines[i].trimmed();
    for (const char* marker : {"runHost fatal:", "runHost error:"}) {
      if (qsizetype at = trimmed.indexOf(QLatin1String(marker)); at >= 0) {
        // Both markers are 14 characters long; one of another length would need its own offset. In
        // `12:00 runHost error: port in use` the marker is at 6, so the text from 20 on, trimmed,
        // is `port in use`.
        crash.runHostError = trimmed.mid(at + 14).trimmed();
        break;
      }
    }
    if (crash.runHostError) break;
  }
  return crash;
}

}  // namespace vantora::ui::support
