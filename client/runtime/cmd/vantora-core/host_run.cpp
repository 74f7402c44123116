#include "client/runtime/cmd/vantora-core/host_run.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/runtime/cmd/vantora-core/token_file.h"
#include "client/runtime/host/controller.h"
#include "client/runtime/host/pipe_listener.h"
#include "client/runtime/host/server.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/lifetime.h"
#include "client/runtime/platform/process/stop_signal.h"
#include "client/runtime/service/control_channel.h"

namespace vantora::core {
namespace {

using std::chrono::seconds;

// The service wrapper kills its child 110 s after closing its input; the whole stop path stays
// inside that, whatever the steps' own budgets add up to.
constexpr seconds kStopPathBudget{100};
constexpr std::chrono::milliseconds kAcceptLoopJoinWait{1000};

enum class NetworkMode { kLegacy, kManagedExperiment, kTrackedProxy };

// The user-level host always runs legacy. The service host's choice from the administrator's
// opt-in markers is made by the mode selection; until it is part of this build, the service
// host runs legacy too, which is also what it runs without markers.
Result<NetworkMode> SelectNetworkMode(HostVerb verb, const std::filesystem::path& /*install*/) {
  (void)verb;
  return NetworkMode::kLegacy;
}

// Whichever comes first: the stop signal or the end of the accept loop.
class HostEvents {
 public:
  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  void ServeDone(Status result) {
    std::lock_guard lock(mu_);
    serve_ = std::move(result);
    cv_.notify_all();
  }
  // True when the stop signal came first.
  bool WaitFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_ || serve_.has_value(); });
    return !serve_.has_value();
  }
  std::optional<Status> WaitServe(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return serve_.has_value(); });
    return serve_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::optional<Status> serve_;
};

// Clean-ups registered during start, run last registered first; each may add an error.
class Cleanups {
 public:
  void Add(std::function<std::optional<Error>()> fn) { fns_.push_back(std::move(fn)); }
  void Run(std::vector<Error>& errors) {
    while (!fns_.empty()) {
      std::function<std::optional<Error>()> fn = std::move(fns_.back());
      fns_.pop_back();
      if (std::optional<Error> err = fn()) errors.push_back(*err);
    }
  }

 private:
  std::vector<std::function<std::optional<Error>()>> fns_;
};

Status Joined(std::vector<Error> errors) {
  if (errors.empty()) return OkStatus();
  if (errors.size() == 1) return errors.front();
  return Error::Join(std::move(errors));
}

// Builds what exists of the host's controller: the engine manager, the recovery gate and the
// network control, the profile store and the service's parts fill it as they join the build.
host::Controller BuildController(HostVerb /*verb*/) {
  host::Controller controller;
  // No local engine runs yet, so the host reports the engine manager's idle state.
  controller.State = [] { return std::string("idle"); };
  return controller;
}

}  // namespace

Status runHost(HostVerb verb) {
  const char* token_env = std::getenv("VANTORA_HOST_TOKEN_FILE");
  const std::filesystem::path token_path = token_env == nullptr ? "" : token_env;
  if (!token_path.is_absolute()) return Error(std::string(kHostTokenPathRequired));
  Result<std::filesystem::path> install = platform::InstallDir();
  if (!install) return Error(std::string(kHostExecutableUnavailable));
  if (Result<NetworkMode> mode = SelectNetworkMode(verb, *install); !mode) return mode.error();
  if (Status s = platform::OwnChildren(); !s) return s;
  Result<std::string> token = host::NewToken();
  if (!token) return token.error();

  // The first pipe instance exists from here on: a second host fails at this step, before it
  // could replace this host's token file.
  Result<std::unique_ptr<host::PipeListener>> made = host::NewPipeListener();
  if (!made) return made.error();
  std::shared_ptr<host::Listener> listener = std::move(*made);

  Cleanups cleanups;
  Result<std::unique_ptr<host::Server>> built =
      host::Server::NewWithController(*token, listener, BuildController(verb));
  if (!built) {
    listener->Close();
    return built.error();
  }
  std::unique_ptr<host::Server> server = std::move(*built);

  if (Status written =
          writeTokenWithSecurity(Context::Background(), token_path, *token, secureHostToken);
      !written) {
    if (Status closed = server->Close(); !closed)
      return Error::Join(written.error(), closed.error());
    return written;
  }
  cleanups.Add([&token_path]() -> std::optional<Error> {
    (void)fs::RemoveFile(token_path, /*missing_ok=*/true);
    return std::nullopt;
  });

  HostEvents events;
  Result<platform::StopSignalWatch> watch = platform::OnStopSignal([&events](platform::StopEvent) {
    events.Stop();
    return true;
  });
  if (!watch) {
    std::vector<Error> errors{watch.error()};
    if (Status closed = server->Close(); !closed) errors.push_back(closed.error());
    cleanups.Run(errors);
    return Joined(std::move(errors));
  }
  std::optional<platform::StopSignalWatch> stop_watch(std::move(*watch));
  cleanups.Add([&stop_watch]() -> std::optional<Error> {
    stop_watch.reset();
    return std::nullopt;
  });

  ScopedContext control_ctx = WithCancel(Context::Background());
  std::thread control_reader;
  if (verb == HostVerb::kService) {
    control_reader = std::thread([&events, ctx = control_ctx.ctx] {
      // Without a VPN session there is no power operation for the bytes.
      service::readServiceControl(
          STDIN_FILENO, ctx, [&events] { events.Stop(); }, nullptr);
    });
  }
  std::thread accept_loop([&events, &server] { events.ServeDone(server->Serve()); });

  const bool stop_first = events.WaitFirst();
  ScopedContext stop_path = WithTimeout(Context::Background(), kStopPathBudget);
  std::vector<Error> errors;
  Status closed = server->CloseContext(stop_path.ctx);
  if (stop_first) {
    if (!closed) errors.push_back(closed.error());
    std::optional<Status> served = events.WaitServe(kAcceptLoopJoinWait);
    if (!served) {
      errors.push_back(Error(std::string(kHostListenerJoinUnconfirmed)));
    } else if (!*served) {
      errors.push_back(served->error());
    }
  } else {
    std::optional<Status> served = events.WaitServe(std::chrono::milliseconds(0));
    if (served && !*served) errors.push_back(served->error());
    if (!closed) errors.push_back(closed.error());
  }
  cleanups.Run(errors);

  control_ctx.cancel.Cancel();
  if (control_reader.joinable()) control_reader.join();
  accept_loop.join();
  server.reset();
  return Joined(std::move(errors));
}

}  // namespace vantora::core
