#include "client/runtime/cmd/vantora-core/host_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/runtime/cmd/vantora-core/host_recovery.h"
#include "client/runtime/cmd/vantora-core/lab_verbs.h"
#include "client/runtime/cmd/vantora-core/local_profile.h"
#include "client/runtime/cmd/vantora-core/stop_budget.h"
#include "client/runtime/cmd/vantora-core/token_file.h"
#include "client/runtime/engine/core/session_dir.h"
#include "client/runtime/engine/manager/manager.h"
#include "client/runtime/engine/manager/owned_proxy.h"
#include "client/runtime/host/controller.h"
#include "client/runtime/host/network_control.h"
#include "client/runtime/host/pipe_listener.h"
#include "client/runtime/host/profile_codec.h"
#include "client/runtime/host/protection_status.h"
#include "client/runtime/host/server.h"
#include "client/runtime/host/tracked_proxy_binding.h"
#include "client/runtime/host/vuru_assembly.h"
#include "client/runtime/host/vuru_session.h"
#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/managedtun/experiment.h"
#include "client/runtime/profile/compile/engine_codec.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/managed/admission.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/lifetime.h"
#include "client/runtime/platform/process/stop_signal.h"
#include "client/runtime/platform/stream/stream.h"
#include "client/runtime/service/control_channel.h"
#include "client/runtime/service/data_dir.h"
#include "client/runtime/service/network_mode.h"
#include "client/runtime/update/manager.h"
#include "client/runtime/vuru/adapter/debug_log.h"
#include "client/runtime/vuru/session/update_resume.h"

namespace vantora::core {
namespace {

using std::chrono::seconds;

// The service wrapper kills its child 110 s after closing its input; the whole stop path stays
// inside that, whatever the steps' own budgets add up to.
constexpr seconds kStopPathBudget{100};
constexpr std::chrono::milliseconds kAcceptLoopJoinWait{1000};
constexpr seconds kEngineStopBudget{60};
constexpr seconds kOwnedProxyShutdownBudget{10};
constexpr seconds kVuruShutdownBudget{55};
// The tracked proxy mode's own engine work folder, beside `engine-work`.
constexpr std::string_view kTrackedProxyWork = "tracked-proxy-work";
// How long the service host waits at start for an earlier session's adapter and routes to go.
constexpr seconds kRouteReportBudget{40};
// The host network status asks a running tunnel for its state within this.
constexpr seconds kTunnelStateBudget{2};

// Whichever comes first: the stop signal or the end of the accept loop.
class HostEvents {
 public:
  void Stop() {
    std::lock_guard lock(cond_.mutex());
    stop_ = true;
    cond_.NotifyAll();
  }
  void ServeDone(Status result) {
    std::lock_guard lock(cond_.mutex());
    serve_ = std::move(result);
    cond_.NotifyAll();
  }
  // True when the stop signal came first.
  bool WaitFirst() {
    std::unique_lock lock(cond_.mutex());
    cond_.Wait(lock, [&] { return stop_ || serve_.has_value(); });
    return !serve_.has_value();
  }
  // The accept loop's result, waiting for it until `ctx` ends.
  std::optional<Status> WaitServe(const Context& ctx) {
    std::unique_lock lock(cond_.mutex());
    cond_.Wait(lock, ctx, [&] { return serve_.has_value(); });
    return serve_;
  }
  std::optional<Status> Served() {
    std::lock_guard lock(cond_.mutex());
    return serve_;
  }

 private:
  ContextCondition cond_;
  bool stop_ = false;
  std::optional<Status> serve_;
};

// Clean-ups registered during start, run last registered first as steps of the stop budget;
// each may add an error.
class Cleanups {
 public:
  void Add(std::string name, StopBudget::Step fn, std::optional<Duration> limit = std::nullopt) {
    steps_.push_back({std::move(name), std::move(fn), limit});
  }
  void Run(StopBudget& budget, std::vector<Error>& errors) {
    while (!steps_.empty()) {
      Cleanup step = std::move(steps_.back());
      steps_.pop_back();
      if (std::optional<Error> err = budget.Run(step.name, std::move(step.fn), step.limit)) {
        errors.push_back(*err);
      }
    }
  }

 private:
  struct Cleanup {
    std::string name;
    StopBudget::Step fn;
    std::optional<Duration> limit;
  };
  std::vector<Cleanup> steps_;
};

// Reports the host's failures and ends the process without unwinding: a stop step or the accept
// loop is still running on another thread and can be neither joined nor left to run on.
[[noreturn]] void EndHost(const Error& error) {
  ReportRunHostFatal(error);
  std::_Exit(1);
}

// The server's close as a stop step: it closes the listener and shuts the session parts down
// within the step's context.
StopBudget::Step CloseServer(host::Server& server) {
  return [&server](const Context& ctx) -> std::optional<Error> {
    if (Status s = server.CloseContext(ctx); !s) return s.error();
    return std::nullopt;
  };
}

Status Joined(std::vector<Error> errors) {
  if (errors.empty()) return OkStatus();
  if (errors.size() == 1) return errors.front();
  return Error::Join(std::move(errors));
}

// The host's folders, all derived at start.
struct HostPaths {
  std::filesystem::path token;
  std::filesystem::path data_root;
  std::filesystem::path install;
  std::filesystem::path engines;
  std::filesystem::path work_root;
};

// The legacy mode's profile operations over the engine manager, admitted by the recovery gate.
// The control server applies the guards before it calls them.
// Each engine operation also takes the network lifecycle lock of `network`, so no lab or other
// network change runs beside it. The service host's VPN session joins the controller last
// (OfferVuruVPN).
host::Controller BuildController(const std::shared_ptr<engine::Manager>& manager,
                                 std::shared_ptr<host::ProfileStore> store,
                                 const HostRecovery& recovery,
                                 const std::shared_ptr<host::NetworkControl>& network,
                                 host::ProfileOpFn validate) {
  using Op = Status (engine::Manager::*)(const Context&, const engine::EngineProfile&);
  auto over = [manager, network](Op op, host::ProfileGuardFn guard) -> host::ProfileOpFn {
    return network->GuardedProfileOperation(
        std::move(guard),
        [manager, op](const Context& ctx, const host::Profile& profile) -> Status {
          Result<engine::EngineProfile> view = host::EngineProfileOf(profile);
          if (!view) return view.error();
          return ((*manager).*op)(ctx, *view);
        });
  };
  host::LegacyMode legacy;
  legacy.Guard = RecoveryGateGuard(recovery.gate);
  // A TUN profile's health check first asks the engine manager whether its running tunnel
  // serves that profile and owns its recovery state.
  legacy.HealthGuard = RecoveryHealthGuard(legacy.Guard, ActiveTunnelRecovery(manager));
  legacy.Engine.Start = over(&engine::Manager::Start, network->DefaultProfileGuard());
  legacy.Engine.Restart = over(&engine::Manager::Restart, network->DefaultProfileGuard());
  legacy.Engine.Connect = over(&engine::Manager::Connect, network->DefaultProfileGuard());
  legacy.Engine.Health = over(&engine::Manager::HealthRemote, legacy.HealthGuard);
  legacy.Engine.Stop = [manager](const Context& ctx) { return manager->Stop(ctx); };
  legacy.Engine.State = [manager, gate = recovery.gate] {
    ScopedContext ctx = WithTimeout(Context::Background(), kTunnelStateBudget);
    std::optional<std::string> tunnel = manager->ActiveTunnelState(ctx.ctx);
    return HostNetworkState(tunnel.value_or(manager->State()), gate->State());
  };
  host::Controller controller;
  controller.Mode = std::move(legacy);
  controller.Validate = std::move(validate);
  controller.Store = std::move(store);
  return controller;
}

// Only the service host runs the VPN session, in the legacy and tracked proxy modes; without one
// the ten session methods answer "method_not_found" (the server's rule for a host without one).
void OfferVuruVPN(host::Controller& controller, std::shared_ptr<host::VuruSession> vuru) {
  std::visit(
      [&vuru](auto& mode) {
        if constexpr (requires { mode.VuruVPN; }) mode.VuruVPN = std::move(vuru);
      },
      controller.Mode);
}

// The service host's VPN session as the update operations find it when they run. The session is
// built after them, at the end of the start, and set here before anything is served.
struct HostSession {
  std::shared_ptr<host::VuruServiceSession> vuru;
};

// The managed experiment: the profile engines of the legacy mode and the engine manager's tunnel
// session behind its own connect and stop methods; no VPN session.
void OfferManagedExperiment(host::Controller& controller,
                            const std::shared_ptr<engine::Manager>& manager,
                            const std::shared_ptr<host::NetworkControl>& network) {
  host::LegacyMode legacy = std::get<host::LegacyMode>(std::move(controller.Mode));
  host::ManagedExperimentMode experiment{
      .Guard = std::move(legacy.Guard),
      .HealthGuard = std::move(legacy.HealthGuard),
      .Engine = std::move(legacy.Engine),
      .Tunnel = host::TunnelSession{
          .ConnectTunnel = network->SessionOperation(
              [manager](const Context& ctx, const host::Profile& profile) -> Result<std::string> {
                Result<engine::EngineProfile> view = host::EngineProfileOf(profile);
                if (!view) return view.error();
                return manager->ConnectTunnel(ctx, *view);
              }),
          .StopTunnelSession = network->StopOperation(
              [manager](const Context& ctx, const std::string& session_id) {
                return manager->StopTunnelSession(ctx, session_id);
              }),
          .SessionID = [manager] { return manager->TunnelSessionID(); },
      }};
  controller.Mode = std::move(experiment);
}

// The managed experiment's tunnel starter over the engines folder, the engine work folder and
// the host's route journal.
Status ConfigureManagedExperiment(engine::Manager& manager, const HostPaths& paths,
                                  const std::filesystem::path& route_journal) {
  managedtun::ManagedTunnelStarter start =
      managedtun::configureServiceManagedTunnel(paths.engines, paths.work_root, route_journal);
  return manager.ConfigureManagedTunnel(
      [start = std::move(start)](const Context& ctx,
                                 const engine::EngineProfile& view) -> engine::TunnelStart {
        Result<profile::Profile> parsed = profile::Parse(view.encoding);
        if (!parsed) return {nullptr, parsed.error()};
        managedtun::ManagedTunnelStart started = start(ctx, *parsed);
        return {std::move(started.tunnel), std::move(started.error)};
      });
}

// The twelve network methods are the service host's alone; a host without them answers
// "method_not_found", as for any method it does not serve.
void OfferNetworkMethods(host::Controller& controller,
                         const std::shared_ptr<host::NetworkControl>& network) {
  controller.Diagnostic = [network](const Context& ctx, std::string_view method) {
    return network->Call(ctx, method);
  };
}

host::UpdateStatus HostUpdateStatus(const update::JobStatus& s) {
  return host::UpdateStatus{s.JobID, s.State, s.Progress, s.Version, s.ErrorCode};
}

host::UpdateOutcome HostUpdateOutcome(update::UpdateOutcome outcome) {
  return host::UpdateOutcome{HostUpdateStatus(outcome.status), std::move(outcome.error)};
}

// The two update methods are the service host's alone, over the update manager of its install
// folder and data folder. A manager that cannot be built (paths, or a staging folder that cannot
// be made safe) leaves them out: both then answer "method_not_found".
void OfferUpdateMethods(host::Controller& controller, const HostPaths& paths,
                        std::shared_ptr<const HostSession> session, const HostRunOptions& options) {
  update::ServiceManagerOptions update_options;
  if (options.update) options.update(update_options);
  Result<std::unique_ptr<update::Manager>> built =
      update::NewServiceManager(paths.install, paths.data_root, std::move(update_options));
  if (!built) {
    std::fputs(("update manager unavailable: " + built.error().Text() + "\n").c_str(), stderr);
    return;
  }
  std::shared_ptr<update::Manager> manager = std::move(*built);
  controller.ApplyUpdate = [manager, session](const Context& ctx, uint32_t caller_session) {
    // The running session is recorded first, so the host that the update brings up connects
    // again by itself.
    if (const std::shared_ptr<host::VuruServiceSession>& vuru = session->vuru) {
      if (Status saved = vuru::saveVuruUpdateResume(vuru->work_root(), vuru->vpn().get());
          !saved) {
        std::fputs(("update resume record not saved: " + saved.error().Text() + "\n").c_str(),
                   stderr);
      }
    }
    return HostUpdateOutcome(manager->Apply(ctx, caller_session));
  };
  controller.GetUpdateStatus = [manager](const Context& ctx) {
    return HostUpdateOutcome(manager->Status(ctx));
  };
}

// The tracked proxy mode: the record stores in the data folder, an engine manager of its own on
// the private work folder under the owned proxy manager, bound into the controller and the
// network lifecycle. The owned manager's shutdown is a clean-up of its own (10 s).
Status BindTrackedProxy(host::Controller& controller, const HostPaths& paths,
                        const std::shared_ptr<host::NetworkControl>& network, Cleanups& cleanups) {
  Result<service::DataDir> data_root = service::DataDir::Open(paths.data_root);
  if (!data_root) return data_root.error();
  Result<std::shared_ptr<host::ProxyClosureStore>> closures =
      host::openServiceProxyClosureStore(data_root->folder());
  if (!closures) return Error(host::kProxyClosureStoreUntrusted);
  Result<std::shared_ptr<host::ProxyRecoveryStore>> recovery =
      host::openServiceProxyRecoveryStore(data_root->folder(), *closures);
  if (!recovery) return Error(host::kProxyRecoveryStoreUntrusted);
  const std::filesystem::path private_root = paths.data_root / kTrackedProxyWork;
  Result<service::DataDir> private_dir = service::DataDir::Open(private_root);
  if (!private_dir) return private_dir.error();
  auto engines = std::make_shared<engine::Manager>(
      engine::ManagerOptions{paths.engines, private_root, profile::NewEngineProfileCodec()});
  auto owned = std::make_shared<engine::OwnedProxyManager>(engine::EngineManagerBackend(engines));
  cleanups.Add(
      "owned_proxy_shutdown",
      [owned](const Context& ctx) -> std::optional<Error> {
        if (Status s = owned->Shutdown(ctx); !s) return s.error();
        return std::nullopt;
      },
      kOwnedProxyShutdownBudget);
  if (Status s = host::configureCoordinatedOwnedProxyController(controller, owned,
                                                                host::EngineProfileOf, network);
      !s) {
    return s;
  }
  host::offerProxyRecords(std::get<host::TrackedProxyMode>(controller.Mode), *closures,
                          *recovery, [private_root]() -> Status {
                            return engine::RecoverSecretSessions(private_root).status;
                          });
  return OkStatus();
}

// Writes "<time> <text>" and a line feed to standard error in one write, so the line never
// interleaves with the output of other tasks.
void WriteHostLine(std::string_view text) {
  const std::string line =
      timefmt::FormatRFC3339(Clock::System().Now()) + " " + std::string(text) + "\n";
  (void)platform::WriteAll(platform::StandardError(), line);
}

// Writes the route report as one line on standard output, at once.
void PrintRouteReport(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The control pipe's listener, the same for both verbs: what it admits follows the account the
// host runs as, not the verb. On the local system account every client must be one of our signed
// programs from this install folder, in its user's interactive session; a host on any other
// account (the user-level host as the console starts it) serves that account alone, whom the
// pipe's access list lets in. The first pipe instance exists once this returns: a second host
// fails here, before it could replace this host's token file.
Result<std::shared_ptr<host::Listener>> OpenControlListener(HostRunOptions& options) {
  Result<std::unique_ptr<host::PipeListener>> made =
      host::NewPipeListener(std::move(options.client_auth));
  if (!made) return made.error();
  return std::shared_ptr<host::Listener>(std::move(*made));
}

// One run's failures, in the order met, and the clean-ups registered during start. The stop, and
// the clean-up after a late start failure, run under one budget. A step still running when it
// ends cannot be waited for or joined: the host reports what it has and ends the process at once,
// leaving that step behind.
class HostRun {
 public:
  explicit HostRun(std::shared_ptr<host::Listener> listener) : listener_(std::move(listener)) {}

  Cleanups& cleanups() { return cleanups_; }
  const std::shared_ptr<host::Listener>& listener() const { return listener_; }

  std::unique_ptr<StopBudget> NewStopBudget() {
    return std::make_unique<StopBudget>(Clock::System(), kStopPathBudget,
                                        [this](const Error& overran) {
                                          std::vector<Error> all = errors_;
                                          all.push_back(overran);
                                          EndHost(Joined(std::move(all)).error());
                                        });
  }

  // A start failure before the server exists: closes the listener and runs the clean-ups
  // registered so far.
  Status FailStart(Error error) {
    listener_->Close();
    errors_.push_back(std::move(error));
    cleanups_.Run(*NewStopBudget(), errors_);
    return Joined(std::move(errors_));
  }

  // Once the server exists, its close takes the listener's place.
  void Serving(std::unique_ptr<host::Server> server) { server_ = std::move(server); }
  host::Server& server() { return *server_; }
  Status FailServing(Error error) {
    errors_.push_back(std::move(error));
    std::unique_ptr<StopBudget> budget = NewStopBudget();
    Keep(budget->Run("server_close", CloseServer(*server_)));
    cleanups_.Run(*budget, errors_);
    return Joined(std::move(errors_));
  }

  // The stop after serving: the server's close, the accept loop (waited for when the stop
  // signal came first), the clean-ups, the control reader, and the server's release, which waits
  // for requests still being answered.
  Status Stop(HostEvents& events, bool stop_first, std::thread& accept_loop,
              std::thread& control_reader, ScopedContext& control_ctx) {
    std::unique_ptr<StopBudget> budget = NewStopBudget();
    std::optional<Error> closed = budget->Run("server_close", CloseServer(*server_));
    if (stop_first) {
      Keep(std::move(closed));
      Keep(budget->Run(
          "accept_loop",
          [&events](const Context& ctx) -> std::optional<Error> {
            std::optional<Status> served = events.WaitServe(ctx);
            if (!served) return Error(kHostListenerJoinUnconfirmed);
            if (!*served) return served->error();
            return std::nullopt;
          },
          kAcceptLoopJoinWait));
    } else {
      if (std::optional<Status> served = events.Served(); served && !*served) {
        errors_.push_back(served->error());
      }
      Keep(std::move(closed));
    }
    cleanups_.Run(*budget, errors_);

    control_ctx.cancel.Cancel();
    Keep(budget->Run("control_reader", [&control_reader](const Context&) -> std::optional<Error> {
      if (control_reader.joinable()) control_reader.join();
      return std::nullopt;
    }));
    // An accept loop that did not return after the close cannot be joined: the host ends with
    // what it has, the clean-up done.
    if (!events.Served()) EndHost(Joined(std::move(errors_)).error());
    Keep(budget->Run("accept_loop_join", [&accept_loop](const Context&) -> std::optional<Error> {
      accept_loop.join();
      return std::nullopt;
    }));
    Keep(budget->Run("server_release", [this](const Context&) -> std::optional<Error> {
      server_.reset();
      return std::nullopt;
    }));
    return Joined(std::move(errors_));
  }

 private:
  void Keep(std::optional<Error> error) {
    if (error) errors_.push_back(std::move(*error));
  }

  std::shared_ptr<host::Listener> listener_;
  std::vector<Error> errors_;
  Cleanups cleanups_;
  std::unique_ptr<host::Server> server_;
};

// The legacy profile engines' manager over the host's engine work folder, after an earlier run's
// secret sessions there were swept; its stop is a clean-up of its own (60 s).
Result<std::shared_ptr<engine::Manager>> StartEngineManager(const HostPaths& paths,
                                                            Cleanups& cleanups) {
  if (engine::SecretRecoveryResult swept = engine::RecoverSecretSessions(paths.work_root);
      !swept.status) {
    return swept.status.error();
  }
  auto manager = std::make_shared<engine::Manager>(
      engine::ManagerOptions{paths.engines, paths.work_root, profile::NewEngineProfileCodec()});
  cleanups.Add(
      "engine_manager_stop",
      [manager](const Context& ctx) -> std::optional<Error> {
        if (Status s = manager->Stop(ctx); !s) return s.error();
        return std::nullopt;
      },
      kEngineStopBudget);
  return manager;
}

// The user-level host's profile store; the service host keeps none (null).
Result<std::shared_ptr<host::ProfileStore>> OpenUserProfileStore(HostVerb verb) {
  if (verb != HostVerb::kUser) return std::shared_ptr<host::ProfileStore>();
  Result<std::filesystem::path> dir = profileStoreDir();
  if (!dir) return dir.error();
  return host::OpenHostProfileStore(*dir);
}

// The managed admission of this machine as the network control passes it on: the inspection's
// own blockers, to which the control adds the host's.
host::AdmissionReport ManagedAdmission(const Context& ctx) {
  networkhost::managed::ManagedAdmissionReport inspected =
      networkhost::managed::InspectManagedAdmission(ctx);
  return host::AdmissionReport{.admission_ready = inspected.AdmissionReady,
                               .vpn_enabled = inspected.VPNEnabled,
                               .blockers = std::move(inspected.Blockers)};
}

// The network control: its lifecycle lock keeps the profile engines and the VPN session apart,
// and on the service host it serves the network methods: recovery inspection and reconciliation
// over the route journal, the managed admission, the protection status report and the network
// labs, which share the host's route journal with the recovery (so an unfinished lab keeps the
// gate closed until recovery has dealt with it).
std::shared_ptr<host::NetworkControl> StartNetworkControl(
    HostVerb verb, const HostPaths& paths, const HostRecovery& recovery,
    const std::shared_ptr<engine::Manager>& manager, bool managed_mode, Cleanups& cleanups) {
  auto route_reader = std::make_shared<networkhost::inventory::SystemRouteSnapshotReader>();
  host::NetworkControlFunctions network_functions;
  if (verb == HostVerb::kService) {
    AddNetworkLabs(network_functions, paths.engines, recovery.journal->Path());
    network_functions.admission = ManagedAdmission;
  }
  network_functions.guard = RecoveryGateGuard(recovery.gate);
  network_functions.idle = [manager] {
    const std::string state = manager->State();
    return state == "idle" || state == "stopped";
  };
  network_functions.managed_tun_enabled = managed_mode;
  network_functions.inspect = RecoveryInspectMethod(recovery.journal, route_reader);
  network_functions.reconcile = RecoveryReconcileMethod(
      recovery.journal, route_reader, networkhost::inventory::SnapshotLabInterfaces);
  // Only the service host can see the machine's firewall.
  network_functions.protection = [service = verb == HostVerb::kService](const Context& ctx) {
    return host::inspectServiceProtection(ctx, service);
  };
  auto network = std::make_shared<host::NetworkControl>(std::move(network_functions));
  cleanups.Add("network_control_close", [network](const Context&) -> std::optional<Error> {
    network->Close();
    return std::nullopt;
  });
  return network;
}

// The service host's VPN session: built (and an earlier run's engine retired) last in the start,
// before anything is served, and bound into the network lifecycle as the other parts left it, so
// the profile engines, the tracked proxy and the session never change the network at once. The data folder and its engine work folder are checked (and made
// when missing) before anything in them is read.
Result<std::shared_ptr<host::VuruServiceSession>> StartServiceSession(
    const HostPaths& paths, const HostRunOptions& options,
    const std::shared_ptr<host::NetworkControl>& network, Cleanups& cleanups) {
  Result<service::DataDir> data_root = service::DataDir::Open(paths.data_root);
  if (!data_root) return data_root.error();
  Result<service::DataDir> work_root = service::DataDir::Open(paths.work_root);
  if (!work_root) return work_root.error();
  host::VuruAssemblyOptions vuru_options;
  vuru_options.engines = paths.engines;
  vuru_options.install = options.install;
  vuru_options.work_root = std::move(*work_root);
  if (options.vuru) options.vuru(vuru_options);
  Result<std::shared_ptr<host::VuruServiceSession>> built =
      host::newServiceVuruVPN(std::move(vuru_options));
  if (!built) return built.error();
  std::shared_ptr<host::VuruServiceSession> vuru = std::move(*built);
  host::bindVuruVPN(*vuru, network);
  // The session's shutdown, again after the server's close shut it down once (that call's
  // closed protection answers this one alike); a start that fails before the server exists has
  // only this one, so the session is closed to new work and its engine stopped before the host
  // ends. Then the session's own tasks are ended and joined.
  cleanups.Add(
      "vuru_session_shutdown",
      [vuru](const Context& ctx) -> std::optional<Error> {
        Status down = vuru->vpn()->Shutdown(ctx);
        vuru->Close();
        if (!down) return down.error();
        return std::nullopt;
      },
      kVuruShutdownBudget);
  return vuru;
}

// An earlier session's adapter and routes may still be going away: waits for them within the
// budget and reports what was found. The report is all that is done with the outcome; the gate
// keeps refusing work while the journals stay.
void ReportEarlierRoutes(const HostRecovery& recovery) {
  ScopedContext report_ctx = WithTimeout(Context::Background(), kRouteReportBudget);
  networkhost::inventory::SystemRouteSnapshotReader routes;
  PrintRouteReport(AbsentOwnedRouteReport(
      report_ctx.ctx,
      {recovery.journal.get(), &routes, networkhost::inventory::SnapshotLabInterfaces}));
}

// Publishes the token file; its removal is a clean-up, as a token file left behind names a host
// that has stopped and clients fail on it.
Status PublishToken(const std::filesystem::path& token_path, const std::string& token,
                    Cleanups& cleanups) {
  if (Status written =
          writeTokenWithSecurity(Context::Background(), token_path, token, secureHostToken);
      !written) {
    return written;
  }
  cleanups.Add("token_file_remove", [&token_path](const Context&) -> std::optional<Error> {
    (void)fs::RemoveFile(token_path, /*missing_ok=*/true);
    return std::nullopt;
  });
  return OkStatus();
}

// Serves until the stop signal, the service wrapper's stop (the service host reads its control
// channel on standard input) or the end of the accept loop, then stops.
Status ServeUntilStopped(HostVerb verb, HostRun& run,
                         const std::shared_ptr<host::VuruServiceSession>& vuru) {
  HostEvents events;
  Result<platform::StopSignalWatch> watch = platform::OnStopSignal([&events](platform::StopEvent) {
    events.Stop();
    return true;
  });
  if (!watch) return run.FailServing(watch.error());
  std::optional<platform::StopSignalWatch> stop_watch(std::move(*watch));
  run.cleanups().Add("stop_signal_release", [&stop_watch](const Context&) -> std::optional<Error> {
    stop_watch.reset();
    return std::nullopt;
  });

  ScopedContext control_ctx = WithCancel(Context::Background());
  std::thread control_reader;
  if (verb == HostVerb::kService) {
    std::function<void(bool)> power;
    if (vuru) power = [vpn = vuru->vpn()](bool suspend) { vpn->PowerEvent(suspend); };
    control_reader = std::thread([&events, ctx = control_ctx.ctx, power = std::move(power)] {
      service::readServiceControl(
          platform::StandardInput(), ctx, [&events] { events.Stop(); }, power);
    });
  }
  host::Server& server = run.server();
  std::thread accept_loop([&events, &server] { events.ServeDone(server.Serve()); });

  const bool stop_first = events.WaitFirst();
  return run.Stop(events, stop_first, accept_loop, control_reader, control_ctx);
}

}  // namespace

Status runHost(HostVerb verb) {
  const char* token_env = std::getenv("VANTORA_HOST_TOKEN_FILE");
  HostRunOptions options;
  options.token = token_env == nullptr ? "" : token_env;
  // An install folder that cannot be found stays empty, which runHostWith refuses.
  if (Result<std::filesystem::path> install = platform::InstallDir()) {
    options.install = std::move(*install);
  }
  return runHostWith(verb, std::move(options));
}

Status runHostWith(HostVerb verb, HostRunOptions options) {
  const std::filesystem::path& token_path = options.token;
  if (!token_path.is_absolute()) return Error(kHostTokenPathRequired);
  if (options.install.empty()) return Error(kHostExecutableUnavailable);
  const std::filesystem::path& install = options.install;
  const HostPaths paths{token_path, token_path.parent_path(), install, install / "engines",
                        token_path.parent_path() / "engine-work"};
  // The engine's debug lines also go to a file in the service's own data folder.
  if (verb == HostVerb::kService) vuru::SetVuruDebugLogFolder(paths.data_root);
  // The selection's errors refuse the start.
  Result<std::string> mode = service::SelectNetworkMode(verb == HostVerb::kService, install);
  if (!mode) return mode.error();
  const bool tracked_mode = *mode == service::kModeTrackedProxy;
  const bool managed_mode = *mode == service::kModeManagedExperiment;
  if (Status s = platform::OwnChildren(); !s) return s;
  Result<std::string> token = host::NewToken();
  if (!token) return token.error();
  Result<std::shared_ptr<host::Listener>> listener = OpenControlListener(options);
  if (!listener) return listener.error();

  // A start failure from here on closes the listener and runs the clean-ups registered so far.
  HostRun run(std::move(*listener));
  Cleanups& cleanups = run.cleanups();
  Result<std::shared_ptr<engine::Manager>> manager = StartEngineManager(paths, cleanups);
  if (!manager) return run.FailStart(manager.error());
  Result<std::shared_ptr<host::ProfileStore>> store = OpenUserProfileStore(verb);
  if (!store) return run.FailStart(store.error());
  // Nothing may change the machine's network while an earlier change is unrecovered: the gate
  // over the route journal admits every network and profile engine operation.
  Result<HostRecovery> recovery = OpenHostRecovery(paths.data_root);
  if (!recovery) return run.FailStart(recovery.error());
  if (managed_mode) {
    if (Status s = ConfigureManagedExperiment(**manager, paths, recovery->journal->Path()); !s) {
      return run.FailStart(s.error());
    }
  }
  std::shared_ptr<host::NetworkControl> network =
      StartNetworkControl(verb, paths, *recovery, *manager, managed_mode, cleanups);
  // `validate_profile` has the engine itself test the compiled profile.
  host::Controller controller =
      BuildController(*manager, std::move(*store), *recovery, network,
                      host::NativeProfileValidator(paths.engines, paths.work_root));
  auto session = std::make_shared<HostSession>();
  if (verb == HostVerb::kService) {
    OfferUpdateMethods(controller, paths, session, options);
    // Reported before the VPN session retires an earlier run's engine.
    ReportEarlierRoutes(*recovery);
    OfferNetworkMethods(controller, network);
    if (managed_mode) OfferManagedExperiment(controller, *manager, network);
  }
  if (tracked_mode) {
    if (Status bound = BindTrackedProxy(controller, paths, network, cleanups); !bound) {
      return run.FailStart(bound.error());
    }
  }
  // The managed experiment runs without a VPN session.
  if (verb == HostVerb::kService && !managed_mode) {
    Result<std::shared_ptr<host::VuruServiceSession>> started =
        StartServiceSession(paths, options, network, cleanups);
    if (!started) return run.FailStart(started.error());
    session->vuru = std::move(*started);
    OfferVuruVPN(controller, host::NewVuruSession(session->vuru->vpn()));
  }
  const std::shared_ptr<host::VuruServiceSession>& vuru = session->vuru;

  host::ServerOptions server_options;
  server_options.profiles = host::HostProfileCodec();
  server_options.log = WriteHostLine;
  Result<std::unique_ptr<host::Server>> built = host::Server::NewWithController(
      *token, run.listener(), std::move(controller), std::move(server_options));
  if (!built) return run.FailStart(built.error());
  run.Serving(std::move(*built));
  if (vuru) {
    // Reconnects by itself when the host was replaced by an update during a session.
    vuru::startServiceVuruUpdateResume(vuru->resumer(), vuru->vpn(), vuru->work_root());
  }
  if (Status published = PublishToken(token_path, *token, cleanups); !published) {
    return run.FailServing(published.error());
  }
  return ServeUntilStopped(verb, run, vuru);
}

void ReportRunHostFatal(const Error& error) { WriteHostLine("runHost fatal: " + error.Text()); }

}  // namespace vantora::core
