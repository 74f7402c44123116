/*
 * Runs service programs as child processes and acts as their manager over a socket pair. Start
 * queues the start message, spawns the program, writes its table row and then hands the run to a
 * reader thread. That thread records the service's status reports in the table and then in memory,
 * and wakes waiting callers. Control checks a request against the latest status before sending it
 * on the same channel. A run's lock may be taken while the manager's lock is held, but not the
 * other way round.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/platform/scm/scm_harness.h"
#include "client/runtime/platform/scm/scm_protocol.h"

namespace vantora::platform {
namespace {

using nlohmann::json;

// The table keeps the latest statuses of a run; a service stuck in a loop cannot grow it
// without bound.
constexpr size_t kMaxRecordedStatuses = 4096;

json StatusJson(const ServiceStatus& s) {
  return json{{"state", s.state},
              {"accepts", s.accepts},
              {"checkPoint", s.check_point},
              {"waitHint", s.wait_hint_ms},
              {"exitCode", s.win32_exit_code},
              {"serviceExitCode", s.service_exit_code}};
}

void WriteStatus(json& table, const ServiceStatus& s) {
  table["state"] = s.state;
  table["accepts"] = s.accepts;
  table["checkPoint"] = s.check_point;
  table["waitHint"] = s.wait_hint_ms;
  table["exitCode"] = s.win32_exit_code;
  table["serviceExitCode"] = s.service_exit_code;
}

}  // namespace

// The mutex guards current, statuses, exited and exit_code; name, table and fd are set before the
// reader starts. A caller that got a run from Find keeps its channel open even if a later Start
// replaces it in the map.
struct EmulatedScm::Run {
  std::string name;
  std::filesystem::path table;
  int fd = -1;  // the manager's end of the channel
  Child child;

  std::mutex mu;
  std::condition_variable cv;
  ServiceStatus current;
  std::vector<ServiceStatus> statuses;
  bool exited = false;
  int exit_code = 0;

  std::jthread reader;

  // The reader polls fd, so it must end before the descriptor is closed and its number can be
  // given to another file.
  ~Run() {
    if (reader.joinable()) reader.join();
    if (fd >= 0) ::close(fd);
  }

  // The table first, so that whoever sees the new state in memory also finds it there.
  void Record(const ServiceStatus& status, bool from_service) {
    // The history in memory stays authoritative when the table cannot be written.
    (void)UpdateTable(table, [&](json& t) -> Status {
      if (!t.is_object()) t = json::object();
      WriteStatus(t, status);
      if (from_service) {
        json& list = t["statuses"];
        if (!list.is_array()) list = json::array();
        list.push_back(StatusJson(status));
        // Each call adds at most one entry, so dropping one is enough: the 4097th report makes
        // 4097 entries and the oldest goes.
        if (list.size() > kMaxRecordedStatuses) list.erase(list.begin());
      }
      if (status.state == kServiceStopped) t["pid"] = 0;
      return OkStatus();
    });
    {
      std::lock_guard lock(mu);
      current = status;
      if (from_service) statuses.push_back(status);
    }
    cv.notify_all();
  }

  // Relays the service's reports until its process has exited, then settles its state as the
  // manager does for a process that ended without reporting that it stopped.
  void Serve() {
    bool channel_open = true;
    for (;;) {
      // Once the channel is closed its entry holds -1, which poll skips, so the loop sleeps until
      // the process exits instead of waking on the hang-up.
      pollfd fds[2] = {{channel_open ? fd : -1, POLLIN, 0}, {child.ExitHandle().fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The channel comes before the exit: a process may end with reports still queued, and each
      // pass reads one until none is left. A final stopped report is therefore not lost.
      if (channel_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        Result<std::optional<std::string>> text = scm_internal::ReceiveMessage(HandleRef(fd));
        if (!text || !*text) {
          channel_open = false;
        } else if (Result<scm_internal::Message> m = scm_internal::Decode(**text); m && m->status) {
          Record(*m->status, true);
        }
        continue;
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
    }
    Result<ExitInfo> exit = Wait(child, Context::Background());
    bool reported_stop;
    {
      std::lock_guard lock(mu);
      reported_stop = current.state == kServiceStopped;
    }
    // A service that exits while still start pending has reported no stop, so it gets one here: a
    // default status is stopped, and the aborted code is added. It stays out of statuses, which
    // hold the service's own reports.
    if (!reported_stop) {
      ServiceStatus aborted;
      aborted.win32_exit_code = win::kErrorProcessAborted;
      Record(aborted, false);
    }
    {
      // Set after the final state, so whoever sees the exit also sees the service stopped. A
      // failed wait gives -1.
      std::lock_guard lock(mu);
      exited = true;
      exit_code = exit ? exit->exit_code : -1;
    }
    // The exit is recorded in memory whether or not the table takes it.
    (void)UpdateTable(table, [](json& t) -> Status {
      t["pid"] = 0;
      return OkStatus();
    });
    cv.notify_all();
  }
};

EmulatedScm::EmulatedScm() = default;

EmulatedScm::~EmulatedScm() {
  std::map<std::string, std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(mu_);
    runs.swap(runs_);
  }
  for (auto& [name, run] : runs) {
    bool exited;
    {
      std::lock_guard lock(run->mu);
      exited = run->exited;
    }
    // Best effort: a child that exits meanwhile needs no signal.
    if (!exited) (void)run->child.Terminate();
    // The join relies on the termination above: the channel stays open until the run is destroyed,
    // so a service waiting for requests would not end by itself.
    if (run->reader.joinable()) run->reader.join();
  }
}

std::shared_ptr<EmulatedScm::Run> EmulatedScm::Find(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(strings::AsciiLower(name));
  return it == runs_.end() ? nullptr : it->second;
}

Status EmulatedScm::Start(std::string_view name, const ScmStartOptions& options) {
  std::lock_guard lock(mu_);
  const std::string key = strings::AsciiLower(name);
  if (auto it = runs_.find(key); it != runs_.end()) {
    std::lock_guard run_lock(it->second->mu);
    // The process's exit decides, not the stopped state: a service that has reported its stop but
    // not yet exited still counts as running.
    if (!it->second->exited) {
      return Error::Win(win::kErrorServiceAlreadyRunning,
                        "An instance of the service is already running: " + std::string(name));
    }
  }
  Result<ServiceRecord> record = QueryService(name);
  if (!record) return record.error();
  Result<std::vector<std::string>> command = SplitServiceCommandLine(record->config.binary_path);
  if (!command) return command.error();
  Result<std::filesystem::path> table = ServiceTablePath(name);
  if (!table) return table.error();

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return Error::Win(win::kErrorNotEnoughMemory,
                      std::string("scm channel: ") + std::strerror(errno));
  }
  auto run = std::make_shared<Run>();
  run->name = record->name;
  run->table = *table;
  run->fd = pair[0];
  // Sent before the process exists: the message waits in the socket, and a failure leaves no child
  // to clean up. The run's destructor closes the manager's end on the early returns.
  if (Status s = scm_internal::SendMessage(HandleRef(run->fd),
                                           scm_internal::EncodeStart({record->name, options.args}));
      !s) {
    ::close(pair[1]);
    return s;
  }

  SpawnOptions spawn;
  spawn.exe = command->front();
  spawn.argv = *command;
  spawn.environment_overrides = options.environment_overrides;
  // Set after the caller's overrides, so that they cannot replace the descriptor number.
  spawn.environment_overrides[kScmChannelEnv] = std::to_string(pair[1]);
  spawn.inherited_handle = HandleRef(pair[1]);
  spawn.stdin_mode = StdinMode::kNull;
  if (!options.inherit_output) {
    spawn.stdout_spec.mode = OutputMode::kDiscard;
    spawn.stderr_spec.mode = OutputMode::kDiscard;
  }
  // The manager's copy of the service's end is closed whether or not this succeeds; while it
  // stayed open, the reader would see no end of stream.
  Result<Child> child = Spawn(Context::Background(), std::move(spawn));
  ::close(pair[1]);
  if (!child) return child.error();
  run->child = std::move(*child);

  ServiceStatus pending;
  pending.state = kServiceStartPending;
  run->current = pending;
  const pid_t pid = run->child.Pid();
  // Done before the reader starts, because clearing the last run's statuses would also wipe
  // reports already recorded. Reports that arrive meanwhile wait in the channel.
  if (Status s = UpdateTable(run->table,
                             [&](json& t) -> Status {
                               if (!t.is_object()) t = json::object();
                               WriteStatus(t, pending);
                               t["pid"] = pid;
                               t["statuses"] = json::array();
                               return OkStatus();
                             });
      !s) {
    // Clean-up after a failed start: the start error is what the caller learns.
    (void)run->child.Terminate();
    (void)Wait(run->child, Context::Background());
    return s;
  }
  Run* raw = run.get();
  // A bare pointer is enough because the destructor joins the thread. If the thread shared
  // ownership, it could drop the last reference and then wait for its own end.
  run->reader = std::jthread([raw] { raw->Serve(); });
  runs_[key] = std::move(run);
  return OkStatus();
}

Status EmulatedScm::Control(std::string_view name, uint32_t control, uint32_t event_type) {
  std::shared_ptr<Run> run = Find(name);
  ServiceStatus current;
  bool exited = true;
  if (run) {
    std::lock_guard lock(run->mu);
    current = run->current;
    exited = run->exited;
  }
  if (!run || exited || current.state == kServiceStopped) {
    return Error::Win(win::kErrorServiceNotActive,
                      "The service has not been started: " + std::string(name));
  }
  // Zero means that no accept bit is required. With accepts 0x1, Stop needs 0x1 and passes, while
  // Shutdown needs 0x4 and is refused, as the two have no common bit.
  uint32_t needed = 0;
  switch (control) {
    case kServiceControlStop:
      needed = kServiceAcceptStop;
      break;
    case kServiceControlShutdown:
      needed = kServiceAcceptShutdown;
      break;
    case kServiceControlPowerEvent:
      needed = kServiceAcceptPowerEvent;
      break;
    case kServiceControlInterrogate:
      break;
    default:
      // User-defined controls (128 to 255) need no accept bit.
      if (control < 128 || control > 255) {
        return Error::Win(win::kErrorInvalidServiceControl,
                          "invalid service control " + std::to_string(control));
      }
  }
  // Checked before the accept bits: a pending service that accepts nothing would otherwise be
  // refused as if the control were invalid for it, not just too early. Interrogate is let through.
  if (control != kServiceControlInterrogate &&
      (current.state == kServiceStartPending || current.state == kServiceStopPending)) {
    return Error::Win(
        win::kErrorServiceCannotAcceptCtrl,
        "The service cannot accept control messages at this time: " + std::string(name));
  }
  if ((current.accepts & needed) != needed) {
    return Error::Win(win::kErrorInvalidServiceControl,
                      "The requested control is not valid for this service: " + std::string(name));
  }
  return scm_internal::SendMessage(HandleRef(run->fd),
                                   scm_internal::EncodeControl({control, event_type}));
}

Result<ServiceRecord> EmulatedScm::WaitForState(std::string_view name, uint32_t state,
                                                std::chrono::milliseconds timeout) {
  std::shared_ptr<Run> run = Find(name);
  if (!run) return Error::Win(win::kErrorServiceNotActive, "The service has not been started");
  std::unique_lock lock(run->mu);
  // Only the latest state is compared: one already reached returns at once, and one left again
  // before this thread wakes is not seen.
  if (!run->cv.wait_for(lock, timeout, [&] { return run->current.state == state; })) {
    return Error::Win(win::kErrorTimeout, "service " + std::string(name) + " did not reach state " +
                                              std::to_string(state) + " (now " +
                                              std::to_string(run->current.state) + ")");
  }
  ServiceRecord record;
  record.name = run->name;
  record.status = run->current;
  record.pid = run->exited ? 0 : run->child.Pid();
  record.statuses = run->statuses;
  return record;
}

Result<int> EmulatedScm::WaitForExit(std::string_view name, std::chrono::milliseconds timeout) {
  std::shared_ptr<Run> run = Find(name);
  if (!run) return Error::Win(win::kErrorServiceNotActive, "The service has not been started");
  std::unique_lock lock(run->mu);
  if (!run->cv.wait_for(lock, timeout, [&] { return run->exited; })) {
    return Error::Win(win::kErrorTimeout, "service " + std::string(name) + " did not exit");
  }
  return run->exit_code;
}

// Returns the service's own reports from the latest run, also after it has ended. States set by
// Start or Serve are not among them.
std::vector<ServiceStatus> EmulatedScm::Statuses(std::string_view name) {
  std::shared_ptr<Run> run = Find(name);
  if (!run) return {};
  std::lock_guard lock(run->mu);
  return run->statuses;
}

pid_t EmulatedScm::Pid(std::string_view name) {
  std::shared_ptr<Run> run = Find(name);
  if (!run) return 0;
  std::lock_guard lock(run->mu);
  return run->exited ? 0 : run->child.Pid();
}

}  // namespace vantora::platform
