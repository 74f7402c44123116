/*
 * Runs a child process once and turns its end into a single task result, and supplies the clock
 * and JSON helpers such runs need. `RunCoreChild` makes a `ChildRun` that owns itself: the child's
 * signals and the budget timer lead to `Finish`, where the first to arrive decides the outcome and
 * later ones are ignored. `Sleep` brings timer callbacks back to the UI thread, so `finished_`
 * needs no lock.
 */
#include "ui/console/core_child.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/strict.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/platform/machine/machine_root.h"

namespace vantora::ui::console {
namespace {

// One child from its start to its end; reports once and then goes.
class ChildRun : public QObject {
 public:
  ChildRun(CoreChildRun run, const ConsoleClock& clock) : run_(std::move(run)), clock_(clock) {}

  Task<CoreChildResult> Start() {
    Task<CoreChildResult> result = source_.task();
    child_ = new QProcess(this);
    child_->setProgram(run_.program);
    child_->setArguments(run_.arguments);
    child_->setProcessEnvironment(run_.environment);
    child_->setStandardErrorFile(QProcess::nullDevice());
    connect(child_, &QProcess::readyReadStandardOutput, this, &ChildRun::ReadOutput);
    connect(child_, &QProcess::finished, this, &ChildRun::OnExit);
    connect(child_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      // A crash is not handled here, since `finished` follows it and `OnExit` reports it.
      if (error == QProcess::FailedToStart) return Finish(std::unexpected(run_.start_failed));
      if (error == QProcess::WriteError || error == QProcess::ReadError) {
        return Finish(std::unexpected(run_.broken));
      }
    });
    // The sleep cannot be cancelled and may end after this object is deleted; the guarded pointer
    // is null by then.
    QPointer<ChildRun> self(this);
    clock_.Sleep(run_.budget).Then([self](const Outcome<void>&) {
      if (self) self->Finish(std::unexpected(self->run_.out_of_budget));
    });
    child_->start(QIODevice::ReadWrite);
    // `start` can report a failed start before it returns, so the run may already be finished
    // here. The object still exists, as `deleteLater` waits for the event loop.
    if (!finished_ && run_.input) child_->write(*run_.input);
    if (!finished_) child_->closeWriteChannel();
    return result;
  }

 private:
  void ReadOutput() {
    if (finished_) return;
    QByteArray chunk = child_->readAllStandardOutput();
    // Tested before appending, so `output_` never exceeds the cap: with a cap of 10 and 8 bytes
    // held, 2 more pass and 3 more fail.
    if (output_.size() + chunk.size() > run_.output_cap) {
      return Finish(std::unexpected(run_.over_cap));
    }
    output_.append(chunk);
  }

  void OnExit(int exit_code, QProcess::ExitStatus status) {
    // Picks up output that arrived with the exit. This may itself end the run by exceeding the
    // cap, hence the test that follows.
    ReadOutput();
    if (finished_) return;
    Finish(CoreChildResult{status == QProcess::CrashExit ? -1 : exit_code, output_});
  }

  void Finish(Outcome<CoreChildResult> outcome) {
    if (finished_) return;
    finished_ = true;
    // Keeps signals raised by the kill and the wait below from re-entering this object.
    disconnect(child_, nullptr, this, nullptr);
    if (child_->state() != QProcess::NotRunning) {
      child_->kill();
      child_->waitForFinished(-1);  // reaped at once: a killed child is gone when the run reports
    }
    deleteLater();
    // Comes last because settling runs the waiting coroutines at once, inside this call.
    source_.Settle(std::move(outcome));
  }

  CoreChildRun run_;
  const ConsoleClock& clock_;
  TaskSource<CoreChildResult> source_;
  QProcess* child_ = nullptr;
  QByteArray output_;
  bool finished_ = false;
};

}  // namespace

Task<void> ConsoleClock::Sleep(std::chrono::milliseconds delay) const {
  TaskSource<void> source;
  // The clock's timer may fire on a thread of its own; the task ends on the UI thread.
  clock_.StartTimer(clock_.Steady() + delay, [source] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [source] { source.Settle({}); }, Qt::QueuedConnection);
  });
  return source.task();
}

ConsoleClock& SystemConsoleClock() {
  static ConsoleClock clock(Clock::System());
  return clock;
}

QProcessEnvironment CleanChildEnvironment(std::initializer_list<const char*> kept) {
  QProcessEnvironment environment;
  for (const char* name : kept) {
    if (qEnvironmentVariableIsSet(name)) environment.insert(name, qEnvironmentVariable(name));
  }
  if (qEnvironmentVariableIsSet(platform::kMachineRootEnv)) {
    environment.insert(platform::kMachineRootEnv, qEnvironmentVariable(platform::kMachineRootEnv));
  }
  return environment;
}

Task<CoreChildResult> RunCoreChild(CoreChildRun run, const ConsoleClock& clock) {
  // Nothing else holds the pointer: the object schedules its own deletion in `Finish`.
  return (new ChildRun(std::move(run), clock))->Start();
}

std::optional<nlohmann::json> DecodeStrictJson(const QByteArray& output) {
  std::string_view text(output.constData(), static_cast<size_t>(output.size()));
  if (!strings::IsValidUtf8(text)) return std::nullopt;
  // The per-request client prints its reply as one line; the line feed is white space.
  if (!json::CheckStrict(text).has_value()) return std::nullopt;
  // `parse` alone would accept repeated keys, so it runs only on text that passed the strict
  // check.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace vantora::ui::console
