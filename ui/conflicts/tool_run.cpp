/*
 * Runs a system tool as a child process without blocking and turns exit, failed start and time-out
 * into one ToolRun callback. All three lead to the same `finish` closure, which takes the callback
 * out of shared storage, tears the process down and only then reports. The process owns the
 * watchdog timer, so deleting the process removes both.
 */
#include "ui/conflicts/tool_run.h"

#include <QProcess>
#include <QTimer>
#include <memory>

#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::ui::conflicts {

void RunSystemTool(const QString& tool, const QStringList& args, std::chrono::milliseconds wait,
                   std::function<void(ToolRun)> done) {
  auto path = platform::SystemTool(tool.toStdString());
  if (!path) {
    QTimer::singleShot(0, [done = std::move(done)] { done(ToolRun{}); });
    return;
  }
  auto* process = new QProcess();
  auto* watchdog = new QTimer(process);
  watchdog->setSingleShot(true);
  // Shared so that whichever of exit, failure and time-out comes first reports, and only once.
  auto report = std::make_shared<std::function<void(ToolRun)>>(std::move(done));
  auto finish = [process, watchdog, report](ToolRun run) {
    if (!*report) return;
    // Taken out before the teardown, so a later call of `finish` finds the shared function empty
    // and returns.
    auto callback = std::move(*report);
    *report = nullptr;
    watchdog->stop();
    // Disconnected before the kill, whose own signals would otherwise run `finish` again.
    process->disconnect();
    if (process->state() != QProcess::NotRunning) process->kill();
    process->deleteLater();
    callback(std::move(run));
  };
  QObject::connect(watchdog, &QTimer::timeout, process, [finish] { finish(ToolRun{}); });
  QObject::connect(process, &QProcess::finished, process,
                   [process, finish](int exit_code, QProcess::ExitStatus status) {
                     ToolRun run;
                     run.finished = true;
                     // A crash still counts as finished, so callers have to check the exit code as
                     // well.
                     run.exit_code = status == QProcess::NormalExit ? exit_code : -1;
                     run.out = process->readAllStandardOutput();
                     finish(std::move(run));
                   });
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [finish](QProcess::ProcessError error) {
                     // A process that fails to start never emits `finished`; after the other
                     // errors `finished` or the watchdog reports.
                     if (error == QProcess::FailedToStart) finish(ToolRun{});
                   });
  process->setProgram(QString::fromStdString(path->string()));
  process->setArguments(args);
  // A tool that tries to read input gets end of file instead of waiting for it.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  watchdog->start(wait);
  process->start();
}

}  // namespace vantora::ui::conflicts
