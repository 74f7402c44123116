/*
 * Runs one attempt to close an application as a chain of callbacks, with its state in a shared
 * Attempt that the pending callbacks keep alive. The chain finds the processes, asks each to
 * close, asks the service, then polls the survivors until a deadline, forces those left and checks
 * once more. ForEachInTurn starts the next tool only after the last one has answered, and Attempt
 * hands over its result through Finish.
 */
#include "ui/conflicts/vuru_conflict_resolver.h"

#include <QTimer>

namespace vantora::ui::conflicts {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class QtResolverClock : public ResolverClock {
 public:
  steady_clock::time_point Now() override { return steady_clock::now(); }
  void After(milliseconds delay, std::function<void()> fn) override {
    QTimer::singleShot(delay, std::move(fn));
  }
};

// Runs `step` for each id in turn, one tool at a time, then `then`.
void ForEachInTurn(std::shared_ptr<const QList<qint64>> ids, qsizetype at,
                   std::function<void(qint64, std::function<void()>)> step,
                   std::function<void()> then) {
  // Also the path for an empty list, where `then` runs at once inside the caller's own call.
  if (at >= ids->size()) return then();
  const qint64 id = ids->at(at);
  // The continuation owns the list and both functions, so a step may answer after this call has
  // returned. It moves them out when run, so a step must call it just once.
  step(id, [ids, at, step, then]() mutable {
    ForEachInTurn(std::move(ids), at + 1, std::move(step), std::move(then));
  });
}

// One resolve under way.
struct Attempt : std::enable_shared_from_this<Attempt> {
  ConflictProcessController* processes;
  ServiceCloseFunction service_close;
  ResolverClock* clock;
  QString app;
  std::function<void(ConflictResolutionResult)> done;
  QList<qint64> ids;
  QList<qint64> remaining;
  steady_clock::time_point deadline;
  // Set by a single failed force and not reset, so the outcome is then a manual close even if the
  // process is gone at the last check.
  bool force_failed = false;

  void Finish(ConflictResolutionResult result) {
    if (!done) return;
    // Moved out and cleared before the call, so a Finish reached from inside the callback, or
    // later, finds `done` empty and returns.
    auto callback = std::move(done);
    done = nullptr;
    callback(std::move(result));
  }

  // Keeps those of `remaining` that still run, one check after the other.
  void Recheck(std::function<void()> then) {
    auto self = shared_from_this();
    auto checked = std::make_shared<const QList<qint64>>(remaining);
    auto still = std::make_shared<QList<qint64>>();
    ForEachInTurn(
        checked, 0,
        [self, still](qint64 id, std::function<void()> next) {
          self->processes->isRunning(id, [still, id, next](bool running) {
            if (running) still->append(id);
            next();
          });
        },
        [self, still, then] {
          // Replaced in one go after the last answer, so the list is not changed while it is being
          // walked.
          self->remaining = *still;
          then();
        });
  }

  void Start(std::optional<qint64> process_id) {
    auto self = shared_from_this();
    processes->findProcesses(app, [self, process_id](QList<ConflictProcessInfo> found) {
      for (const ConflictProcessInfo& info : found) {
        // The listing may name an id twice; each process should get one request.
        if (!self->ids.contains(info.process_id)) self->ids.append(info.process_id);
      }
      // A caller's id counts even when the listing did not match it: with no match for the name
      // and id 13, `ids` becomes [13]. Zero and negative ids are dropped.
      if (process_id && *process_id > 0 && !self->ids.contains(*process_id)) {
        self->ids.append(*process_id);
      }
      ForEachInTurn(
          std::make_shared<const QList<qint64>>(self->ids), 0,
          [self](qint64 id, std::function<void()> next) {
            // The answer is ignored, because the later polling finds out which processes really
            // went.
            self->processes->requestGracefulClose(id, [next](bool) { next(); });
          },
          [self] { self->AskService(); });
    });
  }

  void AskService() {
    auto self = shared_from_this();
    if (!service_close) return AfterService(false);
    service_close(app, [self](bool closed) { self->AfterService(closed); });
  }

  void AfterService(bool closed) {
    // The service's yes is final: the ids are not checked again.
    if (closed) return Finish(ConflictResolutionResult::Closed());
    // Must come before Poll, which would take an empty list for success.
    if (ids.isEmpty()) {
      return Finish(
          ConflictResolutionResult::requiresManualClose(QString::fromUtf8(kMsgProgramNotFound)));
    }
    // The window opens only after the service has answered, so a slow service does not eat into
    // it.
    deadline = clock->Now() + VuruConflictResolver::kGracefulCloseWindow;
    remaining = ids;
    Poll();
  }

  void Poll() {
    if (remaining.isEmpty()) return Finish(ConflictResolutionResult::Closed());
    // Tested after the empty list, so processes that went during the last interval are not forced.
    // If the checks took no time, 5000 ms at 250 ms a poll would give 20 checks before Force.
    if (clock->Now() >= deadline) return Force();
    auto self = shared_from_this();
    clock->After(VuruConflictResolver::kPollInterval,
                 [self] { self->Recheck([self] { self->Poll(); }); });
  }

  void Force() {
    auto self = shared_from_this();
    ForEachInTurn(
        std::make_shared<const QList<qint64>>(remaining), 0,
        [self](qint64 id, std::function<void()> next) {
          self->processes->forceTerminate(id, [self, next](bool ok) {
            if (!ok) self->force_failed = true;
            next();
          });
        },
        [self] {
          self->clock->After(VuruConflictResolver::kAfterForce, [self] {
            self->Recheck([self] {
              if (!self->remaining.isEmpty() || self->force_failed) {
                return self->Finish(ConflictResolutionResult::requiresManualClose(
                    QString::fromUtf8(kMsgProgramElevated)));
              }
              self->Finish(ConflictResolutionResult::Closed());
            });
          });
        });
  }
};

}  // namespace

const ConflictResolutionResult& ConflictResolutionResult::Closed() {
  static const ConflictResolutionResult kClosed{true, std::nullopt, std::nullopt};
  return kClosed;
}

ConflictResolutionResult ConflictResolutionResult::requiresManualClose(QString message) {
  return {false, std::move(message), std::nullopt};
}

ConflictResolutionResult ConflictResolutionResult::failed(QString error) {
  return {false, std::nullopt, QString::fromUtf8(kMsgCloseFailedPrefix) + error};
}

ResolverClock& SystemResolverClock() {
  static QtResolverClock clock;
  return clock;
}

VuruConflictResolver::VuruConflictResolver(ConflictProcessController* processes,
                                           ServiceCloseFunction service_close, ResolverClock* clock)
    : processes_(processes), service_close_(std::move(service_close)), clock_(clock) {}

void VuruConflictResolver::resolve(const QString& app_name, std::optional<qint64> process_id,
                                   std::function<void(ConflictResolutionResult)> done) const {
  if (processes_ == nullptr || clock_ == nullptr) {
    // Uses Qt's timer directly because `clock_` may be the null one, and answers from the event
    // loop, not inside resolve.
    QTimer::singleShot(0, [done = std::move(done)] {
      done(ConflictResolutionResult::failed(QStringLiteral("no process controller")));
    });
    return;
  }
  auto attempt = std::make_shared<Attempt>();
  attempt->processes = processes_;
  attempt->service_close = service_close_;
  attempt->clock = clock_;
  attempt->app = app_name;
  attempt->done = std::move(done);
  // The local pointer ends here; from now on the callbacks' `self` copies own the attempt.
  attempt->Start(process_id);
}

}  // namespace vantora::ui::conflicts
