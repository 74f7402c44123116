/*
 * Runs the service: it selects the network mode, opens the data folder, starts the host child with
 * a pipe as its standard input and supervises it until one side ends. A waiter thread, the power
 * writer, a request forwarder and the clock's timers all post to one shared event queue. A single
 * loop takes those events one at a time, so its own state needs no lock. Closing the pipe asks the
 * child to stop, and a kill follows if it outlasts the grace time. In the protected mode a
 * supplied run function replaces both child and loop.
 */
#include "client/runtime/service/service_wrapper.h"

#include <cstring>
#include <map>

#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/logging/log_cap.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/service/network_mode.h"
#include "client/runtime/service/run_records.h"
#include "client/runtime/service/service_log.h"

namespace vantora::service {
namespace {

using platform::ServiceChangeRequest;
using platform::ServiceStatus;

// A longer owner file is refused as a whole, never cut to this size and used.
constexpr size_t kOwnerSidReadCap = 4096;

// Turns the outcome of a wait into the exit that is recorded and judged. Exit status 3 gives code
// 3 with "exit status 3", SIGKILL gives -1 with "signal: killed", and a failed wait gives -1 with
// its own error. Exit status 0 leaves the error unset, which is what run() tests for a clean stop.
ChildExit ExitOf(const Result<platform::ExitInfo>& waited) {
  ChildExit exit;
  if (!waited) {
    exit.exit_code = -1;
    exit.error = waited.error();
  } else if (waited->signal != 0) {
    exit.exit_code = -1;
    const std::string name = strings::AsciiLower(::strsignal(waited->signal));
    exit.error = Error::WithText("child_signaled", "signal: " + name);
  } else if (waited->exit_code != 0) {
    exit.exit_code = waited->exit_code;
    exit.error =
        Error::WithText("child_exit_status", "exit status " + std::to_string(waited->exit_code));
  }
  return exit;
}

// One-shot timers on the loop's clock whose expiry arrives as an event with a tag; a tag that
// was replaced or cancelled is never acted on.
class LoopTimers {
 public:
  LoopTimers(Clock& clock, std::shared_ptr<ServiceEvents> events)
      : clock_(clock), events_(std::move(events)) {}
  // Cancels what is still armed, so leaving run() by any path leaves no timer of this loop waiting
  // on the clock.
  ~LoopTimers() {
    for (const auto& [tag, id] : ids_) clock_.CancelTimer(id);
  }

  // Tags count up from 1 and are not reused, so a late expiry cannot be taken for a newer timer.
  // The callback holds its own share of the event queue and nothing of this object, so it does not
  // depend on the object's lifetime.
  uint64_t Arm(SteadyTime when) {
    const uint64_t tag = next_tag_++;
    ids_[tag] = clock_.StartTimer(when, [events = events_, tag] {
      ServiceEvents::Event event;
      event.kind = ServiceEvents::Kind::kTimer;
      event.timer = tag;
      events->Post(std::move(event));
    });
    return tag;
  }
  // Also empties the caller's tag. An expiry that is already in the queue then matches no timer in
  // run() and is dropped there.
  void Cancel(std::optional<uint64_t>& tag) {
    if (!tag) return;
    if (auto it = ids_.find(*tag); it != ids_.end()) {
      clock_.CancelTimer(it->second);
      ids_.erase(it);
    }
    tag.reset();
  }

 private:
  Clock& clock_;
  std::shared_ptr<ServiceEvents> events_;
  uint64_t next_tag_ = 1;
  std::map<uint64_t, uint64_t> ids_;
};

// The previous-run check's hooks: the service's own, with its mask and clock.
CrashCheckHooks CrashHooksOf(const ServiceOptions& options, Clock& clk) {
  CrashCheckHooks hooks = options.crash_hooks;
  // The service's mask replaces one set in the hooks, whereas the clock below only fills a gap.
  if (options.mask) hooks.mask = options.mask;
  if (hooks.clock == nullptr) hooks.clock = &clk;
  return hooks;
}

}  // namespace

// May be called from any thread. The queue has no limit, so a poster never waits for the loop.
void ServiceEvents::Post(Event event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
}

// Only the first exit counts and later calls do nothing. The flag is set under the lock, but the
// lock must be released before Post(), which takes the same mutex and would otherwise deadlock.
void ServiceEvents::PostDone(ChildExit exit) {
  {
    std::lock_guard lock(mu_);
    if (done_posted_) return;
    done_posted_ = true;
  }
  Event event;
  event.kind = Kind::kDone;
  event.exit = std::move(exit);
  Post(std::move(event));
}

// Reports the first failure only, with the same lock order as PostDone().
void ServiceEvents::PostPowerFailure(const Error& error) {
  {
    std::lock_guard lock(mu_);
    if (power_failure_posted_) return;
    power_failure_posted_ = true;
  }
  Event event;
  event.kind = Kind::kPowerFailed;
  event.error = error;
  Post(std::move(event));
}

// Blocks without a time limit and returns events in the order they were posted. The predicate also
// covers an event posted before the wait began.
ServiceEvents::Event ServiceEvents::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !events_.empty(); });
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// Moves from running to stopping to forced, and never back. The second value returned is the exit
// code: 0 only if the child ends without an error after a stop request and before any kill,
// otherwise 1.
std::pair<bool, uint32_t> vuruServiceControl::run(platform::ServiceRequestQueue& requests,
                                                  platform::ServiceStatusReporter& status) {
  Clock& clk = clock != nullptr ? *clock : Clock::System();
  auto scope = WithCancel(Context::Background());
  // Turns the blocking request queue into events, so the loop has a single place to wait. It ends
  // when the queue closes or when Next() fails, as it should once the context is cancelled. It
  // uses requests by reference and must therefore be joined before run() returns.
  std::jthread forwarder([&requests, events = events, ctx = scope.ctx] {
    for (;;) {
      Result<std::optional<ServiceChangeRequest>> next = requests.Next(ctx);
      if (!next) return;
      ServiceEvents::Event event;
      if (!*next) {
        event.kind = ServiceEvents::Kind::kRequestsClosed;
        events->Post(std::move(event));
        return;
      }
      event.kind = ServiceEvents::Kind::kRequest;
      event.request = **next;
      events->Post(std::move(event));
    }
  });
  // Stops the forwarder before anything it uses goes away.
  struct StopForwarder {
    CancelScope& cancel;
    std::jthread& thread;
    ~StopForwarder() {
      // The cancel has to come before the join, or the join could wait forever on a forwarder
      // blocked in Next().
      cancel.Cancel();
      if (thread.joinable()) thread.join();
    }
  } stop_forwarder{scope.cancel, forwarder};
  LoopTimers timers(clk, events);

  // A status the manager cannot take changes nothing here: a manager that went away shows as the
  // closed request queue, and the supervision of the child goes on until then.
  ServiceStatus current;
  // current always holds the status last reported. Interrogate repeats it and the check point
  // timer raises its counter in place.
  current.state = platform::kServiceRunning;
  current.accepts = kAcceptedControls;
  IgnoreError(status.Report(current));

  // Due times advance by whole intervals from this point rather than from the moment an expiry is
  // handled. With 15 seconds, a beat handled at 15.2 is still followed by one at 30, so delays do
  // not add up.
  SteadyTime heartbeat_due = clk.Steady() + heartbeatInterval;
  std::optional<uint64_t> heartbeat = timers.Arm(heartbeat_due);
  std::optional<uint64_t> deadline;
  std::optional<uint64_t> checkpoint;
  SteadyTime checkpoint_due;
  bool stopping = false;
  bool forced = false;

  for (;;) {
    ServiceEvents::Event event = events->Wait();
    switch (event.kind) {
      case ServiceEvents::Kind::kDone:
        // All three conditions matter: an exit nobody asked for is a failure even with code 0, and
        // so is one that came after the kill.
        if (stopping && !forced && !event.exit.error) {
          if (cleanExit) cleanExit();
          return {false, 0};
        }
        return {false, 1};

      case ServiceEvents::Kind::kPowerFailed:
        // A stop closes the control channel, so a failing power write no longer says anything
        // about the service.
        if (stopping) break;
        if (logFailure) logFailure(kStepPowerForward, *event.error);
        return {false, 1};

      case ServiceEvents::Kind::kRequestsClosed:
        // Without the manager no further request can arrive, so the loop ends at once, even in the
        // middle of a stop.
        return {false, 1};

      case ServiceEvents::Kind::kTimer:
        // An expiry is matched by tag against the timers currently armed, and one that matches
        // none falls through without effect.
        if (heartbeat && event.timer == *heartbeat) {
          heartbeat.reset();
          if (stopping) break;
          recordServiceHeartbeat(dataDir, startTime, clk);
          heartbeat_due += heartbeatInterval;
          heartbeat = timers.Arm(heartbeat_due);
        } else if (deadline && event.timer == *deadline) {
          deadline.reset();
          // The deadline is used twice. Its first expiry kills the child and arms it again with
          // the kill grace; the second means the child outlived the kill too, and the loop gives
          // up on it.
          if (forced) return {false, 1};
          if (kill) kill();
          forced = true;
          deadline = timers.Arm(clk.Steady() + killGrace);
        } else if (checkpoint && event.timer == *checkpoint) {
          // This timer keeps running after the kill, so the manager sees progress until the loop
          // returns.
          ++current.check_point;
          IgnoreError(status.Report(current));
          checkpoint_due += checkpointInterval;
          checkpoint = timers.Arm(checkpoint_due);
        }
        break;

      case ServiceEvents::Kind::kRequest: {
        const ServiceChangeRequest& r = event.request;
        if (r.control == platform::kServiceControlStop ||
            r.control == platform::kServiceControlShutdown) {
          // A repeated request must not restart the deadline or replace the recorded reason.
          if (stopping) break;
          // The reason is on record before the manager or the child hears of the stop.
          recordServiceStopping(
              dataDir,
              r.control == platform::kServiceControlStop ? kStopReasonStop : kStopReasonOsShutdown,
              clk);
          // From here the status accepts no controls, and the check point starts at 1.
          current = ServiceStatus{platform::kServiceStopPending, 0, 1, kStopWaitHintMs, 0, 0};
          IgnoreError(status.Report(current));
          const SteadyTime now = clk.Steady();
          deadline = timers.Arm(now + stopGrace);
          checkpoint_due = now + checkpointInterval;
          checkpoint = timers.Arm(checkpoint_due);
          // No heartbeat may follow the stopping record.
          timers.Cancel(heartbeat);
          // The child sees the end of its standard input, which is its signal to stop.
          if (control != nullptr) control->Close();
          stopping = true;
        } else if (r.control == platform::kServiceControlInterrogate) {
          IgnoreError(status.Report(current));
        } else if (r.control == platform::kServiceControlPowerEvent && !stopping) {
          if (r.event_type != platform::kPowerEventSuspend &&
              r.event_type != platform::kPowerEventResumeAutomatic) {
            break;
          }
          const uint8_t byte =
              r.event_type == platform::kPowerEventSuspend ? kControlSuspend : kControlResume;
          // The push does not wait, so a child that is slow to read cannot stall supervision. A
          // full queue ends the service instead of silently losing an event, and a missing queue
          // is treated the same way.
          if (powerEvents == nullptr || !powerEvents->TryPush(byte)) {
            if (logFailure) logFailure(kStepPowerQueue, Error("power event queue full"));
            return {false, 1};
          }
          // Logged once the byte is queued, which is before the writer has necessarily delivered
          // it.
          if (logPower) logPower(byte);
        }
        break;
      }
    }
  }
}

vantoraService::vantoraService(ServiceOptions options) : options_(std::move(options)) {}

// A folder set in the options wins. If the system folder cannot be found the result is an empty
// path, not an error.
std::filesystem::path ServiceDataDir(const ServiceOptions& options) {
  if (!options.data_dir.empty()) return options.data_dir;
  Result<std::filesystem::path> data = platform::ServiceDataFolder();
  return data ? *data : std::filesystem::path();
}

// Runs one service lifetime on the calling thread. Each early return happens before the child
// exists, so only the end of the function has threads and a channel to wind up.
std::pair<bool, uint32_t> vantoraService::Execute(const std::vector<std::string>& /*args*/,
                                                  platform::ServiceRequestQueue& requests,
                                                  platform::ServiceStatusReporter& status) {
  Clock& clk = options_.clock != nullptr ? *options_.clock : Clock::System();
  const std::pair<bool, uint32_t> failed{false, 1};

  // 1. Data folder; start pending. Until the folder is checked, a failure line goes through
  // the check of its own.
  const std::filesystem::path data_path = ServiceDataDir(options_);
  DataDir data_dir;
  ServiceStatus pending;
  pending.state = platform::kServiceStartPending;
  IgnoreError(status.Report(pending));
  // Holds data_dir by reference, so failures after step 4 are logged through the open folder
  // without any change at the calls.
  auto fail = [&](std::string_view step, const Error& error) {
    if (data_dir.empty()) {
      logServiceFailure(data_path, step, error, clk);
    } else {
      logServiceFailure(data_dir, step, error, clk);
    }
    return failed;
  };

  // 2. The running program.
  Result<std::filesystem::path> exe = options_.executable.empty()
                                          ? platform::SelfExecutablePath()
                                          : Result<std::filesystem::path>(options_.executable);
  if (!exe) return fail(kStepExecutable, exe.error());
  const std::filesystem::path install = exe->parent_path();

  // 3. The network mode: a refusal ends the service without a line. The child selects again.
  Result<std::string> mode =
      SelectNetworkMode(true, install, options_.protected_service.acceptance);
  // This comes before the data folder is opened, so a refusal also leaves the records of the
  // previous run unread.
  if (!mode) return failed;
  if (*mode == kModeProtectedTun) return ExecuteProtected(data_path, requests, status, clk);

  // 4. The data folder, created or checked; from here on everything in it is reached through
  // the open folder.
  Result<DataDir> folder = DataDir::Open(data_path);
  if (!folder) return fail(kStepDataDir, folder.error());
  data_dir = std::move(*folder);

  // 5. The previous run, and this run's first records.
  checkAndRecordPreviousServiceCrash(data_dir, CrashHooksOf(options_, clk));

  // 6. The user allowed on the control pipe.
  Result<fs::CappedRead> owner = fs::ReadCapped(install / kOwnerSidFile, kOwnerSidReadCap);
  // The file sits beside the program, and the service does not start without it.
  if (!owner) return fail(kStepOwnerSid, owner.error());
  if (owner->too_large) return fail(kStepOwnerSid, Error("owner.sid too large"));
  // Drops spaces and line ends around the value, so a file ending in "\r\n" yields the bare SID.
  const std::string owner_sid(strings::TrimAsciiWhitespace(owner->data));

  // 7. The child's command line and environment.
  platform::SpawnOptions spawn;
  // Without a separate child program the service starts its own executable again, and the verb
  // below tells the two roles apart.
  spawn.exe = options_.child_executable.empty() ? *exe : options_.child_executable;
  spawn.argv = {spawn.exe.string(), std::string(kServiceHostVerb)};
  // The host writes its token by this path (it runs as the same account, after the check).
  spawn.environment_overrides[std::string(kHostTokenEnv)] =
      (data_dir.path() / kHostTokenFile).string();
  spawn.environment_overrides[std::string(kPipeUserSidEnv)] = owner_sid;

  // 8. The child's log, capped, then opened for appending (a log that cannot be capped is still
  // appended to: the service must start).
  (void)logging::CapLogFileAt(data_dir.folder(), kServiceHostLogFile, logging::kLogCapMaxBytes,
                              logging::kLogCapKeepBytes);
  Result<platform::FileHandle> opened_log = platform::OpenInFolder(
      data_dir.handle(), kServiceHostLogFile,
      {.access = platform::FileAccess::kAppend, .create = platform::FileCreate::kOpenOrCreate});
  if (!opened_log) {
    return fail(kStepChildLog, Error::WithText("child_log", opened_log.error().Text()));
  }
  // Stays open for the parent's own lines, the start line and the power lines. Both processes
  // append, so neither overwrites the other.
  const platform::FileHandle log = std::move(*opened_log);
  // The child's own handle is opened in the open data folder as well, through a path that names
  // that folder exactly, whatever its path leads to by now.
  spawn.stdout_spec = {platform::OutputMode::kAppend,
                       platform::HandlePath(data_dir.handle()) / kServiceHostLogFile};
  // Standard error joins the same log, so a fatal trace from the child ends up there too.
  spawn.stderr_spec = {platform::OutputMode::kMerged, {}};

  // 9, 10. The control channel is the child's standard input (made by the start itself here,
  // so a failure to make it is a failed start); then the child.
  spawn.stdin_mode = platform::StdinMode::kPipe;
  (void)platform::WriteFile(log, HostStartLine(clk.Now(), platform::CurrentProcessId()));
  // Wall time goes into the records, while the run length is taken from steady time, which a
  // change of the system clock does not affect.
  const WallTime start_time = clk.Now();
  const SteadyTime start_steady = clk.Steady();
  Result<platform::Child> started = platform::Spawn(Context::Background(), std::move(spawn));
  if (!started) return fail(kStepHostStart, started.error());
  platform::Child child = std::move(*started);
  ControlChannel control(child.TakeStdin());

  // 11. Waiter, power writer, supervision.
  auto events = std::make_shared<ServiceEvents>();
  auto waiter_scope = WithCancel(Context::Background());
  // Uses child and clk by reference, so it must be joined before this function returns. The event
  // queue and the folder are its own copies.
  std::jthread waiter([&child, &clk, events, data_dir, start_steady, ctx = waiter_scope.ctx] {
    Result<platform::ExitInfo> waited = platform::Wait(child, ctx);
    // Abandoned: the service ends without waiting for a child that would not die.
    if (!waited && ctx.Done()) return;
    // The token and the exit record are dealt with before the event is posted. By the time the
    // loop acts on the exit, and perhaps records a clean one, both are done.
    RemoveRecordFile(data_dir, kHostTokenFile);
    ChildExit exit = ExitOf(waited);
    recordServiceExit(data_dir, exit.exit_code, exit.error ? exit.error->Text() : "",
                      clk.Steady() - start_steady, clk);
    events->PostDone(std::move(exit));
  });
  PowerQueue power_events;
  std::optional<PowerWriter> writer;
  // Kept in an optional so that it can be ended at a chosen point below, ahead of the channel it
  // writes to.
  writer.emplace(control, power_events, [events](const Error& e) { events->PostPowerFailure(e); });

  vuruServiceControl supervision;
  supervision.dataDir = data_dir;
  supervision.startTime = start_time;
  supervision.control = &control;
  // A child that has already exited needs no kill.
  supervision.kill = [&child] { (void)child.Terminate(); };
  supervision.events = events;
  supervision.powerEvents = &power_events;
  supervision.logPower = [&log, &clk](uint8_t byte) {
    (void)platform::WriteFile(log, PowerEventLine(clk.Now(), byte));
  };
  supervision.logFailure = [&](std::string_view step, const Error& error) {
    logServiceFailure(data_dir, step, error, clk);
  };
  supervision.cleanExit = [&] { recordCleanExit(data_dir, clk); };
  supervision.clock = &clk;
  // Blocks until supervision ends. The child may still be alive then, for example when the request
  // queue closed.
  const std::pair<bool, uint32_t> result = supervision.run(requests, status);

  // On the way out: the power queue (its writer ends), the control channel, then the log.
  power_events.Close();
  writer.reset();
  // After a stop the loop has already closed the channel. On the other ways out this is where a
  // child that is still running gets its end of input.
  control.Close();
  // Releases a waiter whose child has not ended. That waiter leaves without writing an exit
  // record, and without the cancel the join below could block forever.
  waiter_scope.cancel.Cancel();
  waiter.join();
  return result;
}

// The protected counterpart of steps 4 onward, with preparation first. A missing, failed or empty
// preparation ends the service with code 1 and no log line, before the data folder is touched.
std::pair<bool, uint32_t> vantoraService::ExecuteProtected(const std::filesystem::path& data_path,
                                                           platform::ServiceRequestQueue& requests,
                                                           platform::ServiceStatusReporter& status,
                                                           Clock& clk) {
  const std::pair<bool, uint32_t> failed{false, 1};
  if (!options_.protected_service.prepare) return failed;
  ProtectedServiceRun run;
  {
    // The time budget covers the preparation alone. Its context ends with this block, and the run
    // later gets a fresh one without that limit.
    ScopedContext prepare = WithTimeout(Context::Background(clk), kProtectedPrepareBudget);
    Result<ProtectedServiceRun> prepared = options_.protected_service.prepare(prepare.ctx);
    if (!prepared || !*prepared) return failed;
    run = std::move(*prepared);
  }
  Result<DataDir> folder = DataDir::Open(data_path);
  if (!folder) {
    logServiceFailure(data_path, kStepDataDir, folder.error(), clk);
    return failed;
  }
  const DataDir data_dir = std::move(*folder);
  checkAndRecordPreviousServiceCrash(data_dir, CrashHooksOf(options_, clk));
  const std::pair<bool, uint32_t> result = run(Context::Background(clk), requests, status);
  // Only the exact result {false, 0} counts as clean.
  if (!result.first && result.second == 0) recordCleanExit(data_dir, clk);
  return result;
}

// Hands the service object to the dispatcher, which calls back into Execute(). A failure here
// concerns the dispatcher itself, such as a program not started by the manager, and is logged as
// its own step in the data folder.
Status runWindowsService(const ServiceOptions& options) {
  vantoraService service(options);
  Status ran = platform::RunServiceDispatcher(kServiceName, service);
  if (!ran) {
    logServiceFailure(ServiceDataDir(options), kStepScmRun, ran.error(),
                      options.clock != nullptr ? *options.clock : Clock::System());
  }
  return ran;
}

// The process exit code says only whether the dispatcher succeeded.
int RunServiceWrapper(const ServiceOptions& options) { return runWindowsService(options) ? 0 : 1; }

}  // namespace vantora::service
