/*
 * Runs the core as a child process and turns its output into one judged answer. check() creates a
 * Run, whose process signals and timer all end in Finish(), the single place that stops the child
 * and gives the answer. Output gathers in the Run until the child exits; then Exited() checks the
 * exit code, the encoding and the JSON, and LocalCheck::fromJson() checks the content. Answers go
 * through the event queue, so the caller's function is not called from inside check().
 */
#include "ui/diagnostics/native_diagnostics.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringConverter>
#include <algorithm>

#include "client/runtime/platform/folders/known_folders.h"
#include "ui/timing/clock_timer.h"

namespace vantora::ui::diagnostics {
namespace {

DiagnosticError Format(const char* text) {
  return {DiagnosticError::Kind::kFormat, QString::fromLatin1(text)};
}

QString DefaultProgram() {
  return QDir(QCoreApplication::applicationDirPath())
      .filePath(QString::fromStdString(platform::ExecutableName("vantora-core.exe")));
}

}  // namespace

// Three entries, known names and no repeats together mean that each engine is set exactly once, so
// no flag is left at its default in a returned check.
std::expected<LocalCheck, DiagnosticError> LocalCheck::fromJson(const QJsonValue& report) {
  if (!report.isObject()) return std::unexpected(Format("invalid_diagnostic_report"));
  const QJsonObject top = report.toObject();
  const QJsonValue schema = top.value("schema");
  if (!schema.isDouble() || schema.toDouble() != 1 ||
      top.value("scope") != QJsonValue(QStringLiteral("loopback_only")) ||
      !top.value("results").isArray() || top.value("results").toArray().size() != 3) {
    return std::unexpected(Format("invalid_diagnostic_report"));
  }
  LocalCheck check;
  QStringList seen;
  for (const QJsonValue& element : top.value("results").toArray()) {
    if (!element.isObject()) return std::unexpected(Format("invalid_diagnostic_report"));
    const QJsonObject result = element.toObject();
    const QJsonValue engine = result.value("engine");
    const QJsonValue success = result.value("success");
    const QString name = engine.toString();
    if (!engine.isString() ||
        (name != "xray" && name != "mihomo" && name != "sing-box") || !success.isBool() ||
        seen.contains(name)) {
      return std::unexpected(Format("invalid_diagnostic_report"));
    }
    seen.push_back(name);
    // A passing engine must have reached "closed" and carry no "error" key, not even a null one.
    // For a failing engine neither is looked at.
    if (success.toBool() && (result.value("stage") != QJsonValue(QStringLiteral("closed")) ||
                             result.contains("error"))) {
      return std::unexpected(Format("incomplete_diagnostic_report"));
    }
    (name == "xray" ? check.xray : name == "mihomo" ? check.mihomo : check.singBox) =
        success.toBool();
  }
  // The report's own total must be present and agree with the three flags: one failed engine with
  // "success": true is refused.
  const QJsonValue all = top.value("success");
  if (!all.isBool() || all.toBool() != check.allPassed()) {
    return std::unexpected(Format("inconsistent_diagnostic_report"));
  }
  return check;
}

// One self-test run: the child, what it printed so far, the limit, and the one answer.
struct NativeDiagnostics::Run {
  explicit Run(Clock* clock) : timer(clock) {}

  // The first caller wins. Taking `done` out first makes a later or nested call return at once, so
  // a timeout and an exit cannot both answer.
  void Finish(LocalCheckResult result) {
    if (!done) return;
    auto answer = std::move(done);
    done = nullptr;
    timer.Stop();
    // Disconnected before the kill, because waitForFinished() would otherwise emit finished and
    // lead back into Exited().
    QObject::disconnect(&process, nullptr, nullptr, nullptr);
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished();
    }
    answer(std::move(result));
  }

  // Takes what the child printed; false once it printed more than a report may hold.
  bool Collect() {
    const QByteArray chunk = process.readAllStandardOutput();
    // Checked before appending, so `out` never grows past the limit: 16000 bytes held and 384 more
    // are kept, 385 more end the run.
    if (out.size() + chunk.size() > kMaxSelfTestReportBytes) {
      Finish(std::unexpected(Format("diagnostic_report_too_large")));
      return false;
    }
    out += chunk;
    return true;
  }

  void Exited(int exit_code, QProcess::ExitStatus status) {
    // Picks up output still unread at the exit. When this passes the limit the run has already
    // been answered.
    if (!Collect()) return;
    // Exit code 1 goes on to the parser because a readable report of a failed engine comes with
    // it; the two are compared below.
    if (status != QProcess::NormalExit || (exit_code != 0 && exit_code != 1)) {
      return Finish(std::unexpected(Format("invalid_diagnostic_report")));
    }
    // Stateless makes a sequence cut off at the end count as an error, instead of being held back
    // for a next call.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = utf8(out);
    if (utf8.hasError()) return Finish(std::unexpected(Format("invalid_utf8_report")));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
      return Finish(std::unexpected(DiagnosticError{
          DiagnosticError::Kind::kFormat, "invalid_json_report: " + error.errorString()}));
    }
    // A top-level array is passed on too, and fromJson() refuses it as not being an object.
    const QJsonValue value =
        document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    LocalCheckResult check = LocalCheck::fromJson(value);
    if (check && ((exit_code == 0) != check->allPassed())) {
      return Finish(std::unexpected(Format("inconsistent_exit_status")));
    }
    Finish(std::move(check));
  }

  QProcess process;
  QByteArray out;
  timing::ClockTimer timer;
  std::function<void(LocalCheckResult)> done;
};

NativeDiagnostics::NativeDiagnostics() : NativeDiagnostics(Options{}) {}

NativeDiagnostics::NativeDiagnostics(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &Clock::System()) {}

// Runs still open get no answer. Their `done` is cleared and their signals are cut before the
// kill, so nothing calls back into a half-destroyed object.
NativeDiagnostics::~NativeDiagnostics() {
  for (const auto& run : runs_) {
    run->done = nullptr;
    QObject::disconnect(&run->process, nullptr, nullptr, nullptr);
    if (run->process.state() != QProcess::NotRunning) {
      run->process.kill();
      run->process.waitForFinished();
    }
  }
}

void NativeDiagnostics::check(std::function<void(LocalCheckResult)> done) {
  const QString program = options_.program.value_or(DefaultProgram());
  // With `this` as the context, Qt drops a queued call if the runner is destroyed first.
  auto later = [this](std::function<void()> fn) {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
  };
  if (!QFileInfo(program).isFile()) {
    return later([done] {
      done(std::unexpected(
          DiagnosticError{DiagnosticError::Kind::kFileSystem, QStringLiteral("runtime_not_packaged")}));
    });
  }
  auto run = std::make_shared<Run>(clock_);
  runs_.push_back(run);
  Run* raw = run.get();
  // `raw` is captured instead of the shared pointer, since a Run owning a function that owns the
  // Run would never be freed.
  raw->done = [this, raw, done = std::move(done)](LocalCheckResult result) {
    // The run is let go once its answer is out.
    auto it = std::find_if(runs_.begin(), runs_.end(), [&](const auto& r) { return r.get() == raw; });
    // Finish() is still executing inside this Run, often below a signal of its own process. The
    // reference travels with the queued call, so the Run is destroyed only after the stack has
    // unwound.
    std::shared_ptr<Run> keep;
    if (it != runs_.end()) {
      keep = *it;
      runs_.erase(it);
    }
    QMetaObject::invokeMethod(
        this, [done, result = std::move(result), keep] { done(result); }, Qt::QueuedConnection);
  };
  raw->process.setProgram(program);
  raw->process.setArguments({QStringLiteral("--self-test")});
  // Read to its end and dropped: a child that fills it never blocks.
  raw->process.setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(&raw->process, &QProcess::readyReadStandardOutput, this,
                   [raw] { raw->Collect(); });
  QObject::connect(&raw->process, &QProcess::finished, this,
                   [raw](int code, QProcess::ExitStatus status) { raw->Exited(code, status); });
  QObject::connect(&raw->process, &QProcess::errorOccurred, this, [raw](QProcess::ProcessError e) {
    // Other errors are left to the remaining paths: a crash, for example, also emits finished and
    // is judged in Exited().
    if (e != QProcess::FailedToStart) return;
    raw->Finish(std::unexpected(DiagnosticError{DiagnosticError::Kind::kFileSystem,
                                                QStringLiteral("self_test_not_started")}));
  });
  // Started before the process, so that a start failure reported from within start() finds the
  // timer running and stops it.
  raw->timer.Start(options_.budget, [raw] {
    raw->Finish(std::unexpected(
        DiagnosticError{DiagnosticError::Kind::kTimeout, QStringLiteral("self_test_timeout")}));
  });
  raw->process.start();
}

}  // namespace vantora::ui::diagnostics
