// The managed start host a test can kill (vantora-managed-start-host): the words it prints, the
// points at which it can be held besides the start's own stages, and a driver that starts it,
// reads the line it reaches and kills it with SIGKILL.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/process/spawn.h"

namespace vantora::managedtun::testing {

inline constexpr std::string_view kHostPaused = "paused";
// The point after the start has returned, the session running.
inline constexpr std::string_view kHostReady = "ready";
// The steps of the session's close, in the order the close takes them.
inline constexpr std::string_view kCloseSteps[] = {"close_routes", "close_engine", "close_adapter",
                                                   "close_filter", "close_intent"};
// The port of the profile's server.
inline constexpr uint16_t kServerPort = 8443;

struct ManagedStartHostArgs {
  std::filesystem::path engines;
  std::filesystem::path work;
  // The folder of the journals (and, with a guard session, of the owner lock and the guard).
  std::filesystem::path data;
  std::string endpoint;
  std::string pause;
  // The kernel's tables of this name space; the emulated tables of the environment's machine
  // root when empty.
  std::string netns;
  // Binds the egress filter over the crash guard, for this lifecycle session id.
  std::string guard_session;
  // The protocol number of the engine's endpoint in the egress filter; 0 for the profile's own.
  int protocol = 0;
  // Serves managed tunnel operations through the control server instead, publishing this token
  // file; its strict close on TERM within this budget (the host's own when 0).
  std::filesystem::path serve = {};
  int64_t stop_budget_ms = 0;
  // A serving host whose wall clock runs this far ahead (its steady time and timers the
  // system's): it meets what an earlier, killed run left as it is once that run's route leases
  // have lapsed.
  int64_t clock_ahead_ms = 0;
  // Takes over the tunnel's DNS through the owned relay with the upstream this file describes.
  std::filesystem::path dns = {};
  // A start that succeeded prints "running" and closes only on TERM.
  bool await_term = false;
  // Prints "adapter waiting" first, once the start's adapter wait has seen the adapter with the
  // managed address and still looks again.
  bool report_adapter = false;

  // The program's command line after its path.
  std::vector<std::string> Argv() const {
    std::vector<std::string> argv = {"--engines", engines.string(), "--work", work.string(),
                                     "--data",    data.string(),    "--endpoint", endpoint,
                                     "--pause",   pause};
    if (!netns.empty()) argv.insert(argv.end(), {"--netns", netns});
    if (!guard_session.empty()) argv.insert(argv.end(), {"--guard", guard_session});
    if (protocol != 0) argv.insert(argv.end(), {"--protocol", std::to_string(protocol)});
    if (!serve.empty()) argv.insert(argv.end(), {"--serve", serve.string()});
    if (stop_budget_ms != 0) {
      argv.insert(argv.end(), {"--stop-budget-ms", std::to_string(stop_budget_ms)});
    }
    if (clock_ahead_ms != 0) {
      argv.insert(argv.end(), {"--clock-ahead-ms", std::to_string(clock_ahead_ms)});
    }
    if (!dns.empty()) argv.insert(argv.end(), {"--dns", dns.string()});
    if (await_term) argv.insert(argv.end(), {"--await-term", "1"});
    if (report_adapter) argv.insert(argv.end(), {"--report-adapter", "1"});
    return argv;
  }
};

// The host program, running.
class ManagedStartHost {
 public:
  // `program` is the built vantora-managed-start-host.
  static Result<ManagedStartHost> Start(const std::filesystem::path& program,
                                        const ManagedStartHostArgs& args) {
    platform::SpawnOptions options;
    options.exe = program;
    options.argv = args.Argv();
    options.argv.insert(options.argv.begin(), options.exe.string());
    options.stdout_spec.mode = platform::OutputMode::kPipe;
    Result<platform::Child> child = platform::Spawn(Context::Background(), std::move(options));
    if (!child) return child.error();
    ManagedStartHost host;
    host.child_ = std::make_unique<platform::Child>(std::move(*child));
    return host;
  }
  ManagedStartHost(ManagedStartHost&&) = default;
  ManagedStartHost& operator=(ManagedStartHost&&) = default;
  ~ManagedStartHost() { (void)Kill(); }

  // The next line it prints: "paused <point>", "failed <error>", "missed <point>" (after
  // "adapter waiting" when asked for it); empty when it ends without one.
  std::string Line() {
    std::string line;
    char c;
    while (::read(child_->StdoutHandle().fd(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Asks a serving host to stop, as the service does.
  void Term() { ::kill(static_cast<pid_t>(child_->Pid()), SIGTERM); }

  // Its exit code once it has ended by itself; -1 when a signal ended it.
  Result<int> Wait() {
    Result<platform::ExitInfo> exited = platform::Wait(*child_, Context::Background());
    if (!exited) return exited.error();
    return exited->exit_code;
  }

  // Kills it (when it still runs) and reaps it.
  Status Kill() {
    if (!child_ || child_->Exited()) return OkStatus();
    if (Status killed = child_->Terminate(); !killed) return killed;
    Result<platform::ExitInfo> exited = platform::Wait(*child_, Context::Background());
    if (!exited) return exited.error();
    return OkStatus();
  }

 private:
  ManagedStartHost() = default;
  std::unique_ptr<platform::Child> child_;
};

}  // namespace vantora::managedtun::testing
