// Test-only: one managed start as a process of its own that a test can kill. It joins a
// kill-on-close job first (so the engine it starts dies with it, as under the real host), enters
// the network name space it is given (the kernel's tables) or works on the machine root of its
// environment (the emulated ones), and runs the start pipeline with the native table, the checks
// that need a far side passing at once. With --guard <session id> it binds the managed egress
// filter over the crash guard the test installed in the data folder (--data), under that
// folder's owner lease, for that session of a network lifecycle of its own (the engine's endpoint
// by UDP, the profile's transport, or by the protocol number --protocol gives).
//
// It holds at the named point --pause names: a start stage as the start enters it, "ready" once
// the start has returned, or a step of the session's close ("close_routes", "close_engine",
// "close_adapter", "close_filter", "close_intent") as the close reaches it. There it prints
// "paused <point>" and waits to be killed. A start that fails prints "failed <error>"; a run that
// never reaches its point prints "missed <point>". Exit codes: 0 held or missed, 2 usage, 3 a
// step of its own set-up failed.
//
// With --dns <file> the start also takes over the tunnel's IPv4 DNS through the owned DNS relay,
// as the DNS experiment starts it (the caller's admission passing inside the DNS policy guard,
// no egress filter): the file is JSON with the DNS-over-HTTPS "url", its "bootstrap" address,
// the "ca" file its certificate chains to, and the probe "name" with its "answers". The session
// is of a network lifecycle of its own, its DNS journals in the data folder. The session's close
// then also holds at "close_dns" (the DNS restore) and "close_resolver" (the relay's stop).
// With --await-term 1 a start that succeeded prints "running" and closes only on TERM.
// With --report-adapter 1 it first prints "adapter waiting" once the start's adapter wait has
// seen the adapter carrying the managed address and still looks again (it did not take the
// adapter as ready).
//
// With --serve <token file> it is a host instead: the control server with strict shutdown over
// the owned tunnel manager, whose tunnels are these starts, and the managed tunnel recovery store
// in the data folder, as a protected deployment assembles them; with --guard it holds the data
// folder's owner lease for its whole run and each start binds an egress filter of its own over
// the crash guard, as the service runs them. It writes the token file, prints
// "serving <host epoch>" and serves until TERM; then it closes strictly within --stop-budget-ms
// (100 s by default), prints "closed ok" or "closed <error>" and exits with 0 or 1. With
// --clock-ahead-ms its wall clock runs that far ahead (steady time and timers the system's), so
// its start-up recovery meets an earlier killed run's leased routes as lapsed. Besides the
// close steps it holds at "shutdown" (the tunnel's shutdown in the strict close) and
// "record_closure" (the closure record of an operation).
#include "testing/managedtun/managed_start_host.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/runtime/cmd/vantora-core/token_file.h"
#include "client/runtime/cmd/vantora-guard/network_recovery.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/engine/manager/owned_tunnel.h"
#include "client/runtime/host/managed_tun_recovery_store.h"
#include "client/runtime/host/pipe_listener.h"
#include "client/runtime/host/profile_codec.h"
#include "client/runtime/host/server.h"
#include "client/runtime/host/tracked_proxy_binding.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/managedtun/dns_relay.h"
#include "client/runtime/managedtun/experiment.h"
#include "client/runtime/managedtun/pipeline.h"
#include "client/runtime/managedtun/probes_test_support.h"
#include "client/runtime/managedtun/startup_filter.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/egress/managed_filter.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/managed/interface_wait.h"
#include "client/runtime/networkhost/managed/managed_session_ownership.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/platform/process/kill_on_close_job.h"
#include "client/runtime/profile/compile/engine_codec.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/test_profiles.h"
#include "client/runtime/service/data_dir.h"
#include "testing/host/admitting_listener.h"
#include "testing/support/ahead_clock.h"

namespace vantora::managedtun {
namespace {

namespace fsys = std::filesystem;
namespace egress = networkhost::egress;
namespace ownership = networkhost::ownership;

// Prints one line and holds until killed.
[[noreturn]] void Hold(std::string_view point) {
  std::printf("%s %.*s\n", std::string(testing::kHostPaused).c_str(),
              static_cast<int>(point.size()), point.data());
  std::fflush(stdout);
  for (;;) ::pause();
}

// The error and the chain of its causes, joined members in brackets.
std::string Chain(const Error& error) {
  std::string out = error.Text();
  for (const Error& joined : error.Joined()) out += " [" + Chain(joined) + "]";
  if (const Error* cause = error.Cause()) out += " <- " + Chain(*cause);
  return out;
}

void Say(std::string_view word, std::string_view rest) {
  std::printf("%.*s %.*s\n", static_cast<int>(word.size()), word.data(),
              static_cast<int>(rest.size()), rest.data());
  std::fflush(stdout);
}

bool EnterNamespace(const std::string& name) {
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) return false;
  const bool entered = ::setns(target, CLONE_NEWNET) == 0;
  ::close(target);
  return entered;
}

// A close step that holds at `point` before it runs.
template <typename Step>
Step HoldingBefore(Step step, std::string_view point, const std::string& pause) {
  if (!step || pause != point) return step;
  return [step, point](auto&&... args) {
    Hold(point);
    return step(std::forward<decltype(args)>(args)...);
  };
}

// The session's close steps, each holding at its point when `pause` names it.
TunnelResources HoldingCloseSteps(TunnelResources resources, const std::string& pause) {
  resources.restoreDNS = HoldingBefore(resources.restoreDNS, "close_dns", pause);
  resources.stopResolver = HoldingBefore(resources.stopResolver, "close_resolver", pause);
  resources.closeRoutes = HoldingBefore(resources.closeRoutes, "close_routes", pause);
  resources.stopEngine = HoldingBefore(resources.stopEngine, "close_engine", pause);
  resources.adapterGone = HoldingBefore(resources.adapterGone, "close_adapter", pause);
  resources.closeStartupFilter = HoldingBefore(resources.closeStartupFilter, "close_filter", pause);
  resources.clearIntent = HoldingBefore(resources.clearIntent, "close_intent", pause);
  return resources;
}

// The start's table with the DNS takeover through the owned relay (see the head of this file)
// over `deps`, its close steps holding at `pause`.
Result<ManagedDependencies> WithOwnedDNS(ManagedDependencies deps, const fsys::path& settings_file,
                                         const profile::Profile& profile,
                                         const netaddr::Address& endpoint,
                                         const fsys::path& engines, const fsys::path& data,
                                         int64_t dns_port, const std::string& pause) {
  std::ifstream in(settings_file);
  const nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
  if (!settings.is_object()) return Error("dns_settings_unreadable");
  std::ifstream ca_in(settings.value("ca", ""));
  const std::string ca((std::istreambuf_iterator<char>(ca_in)), std::istreambuf_iterator<char>());
  Result<netaddr::Address> bootstrap = netaddr::Address::Parse(settings.value("bootstrap", ""));
  if (!bootstrap || ca.empty()) return Error("dns_settings_unreadable");

  ManagedDNSRelayConfiguration config;
  config.Enabled = true;
  config.URL = settings.value("url", "");
  config.Bootstrap = *bootstrap;
  config.Probe.Name = settings.value("name", "");
  for (const auto& answer : settings.value("answers", nlohmann::json::array())) {
    Result<netaddr::Address> address = netaddr::Address::Parse(answer.get<std::string>());
    if (!address) return Error("dns_settings_unreadable");
    config.Probe.Answers.push_back(*address);
  }
  config.AdmitPolicy = [](const Context& ctx, const networkhost::dns::DNSRecoveryScope&) {
    return ctx.Check();
  };
  config.Options.trusted_roots_pem = ca;

  const std::string session = "dns-session-1";
  ManagedDNSStopBinding binding;
  binding.Lifecycle = ownership::NewNetworkLifecycle();
  auto connect = binding.Lifecycle->Begin(Context::Background(), "connect");
  if (!connect) return connect.error();
  if (Status registered = (*connect)->RegisterSession(session); !registered) {
    return registered.error();
  }
  (*connect)->Release();
  binding.SessionID = session;
  Result<std::shared_ptr<networkhost::dns::DNSRecoveryJournal>> ipv4 =
      networkhost::dns::NewDNSRecoveryJournal(data / networkhost::dns::kIPv4JournalName);
  if (!ipv4) return ipv4.error();
  binding.Targets = {{std::string(networkhost::dns::kFamilyIPv4), *ipv4,
                      std::make_shared<networkhost::dns::SystemDNSMutator>()}};

  Result<std::string> password = newDNSIngressPassword();
  if (!password) return password.error();
  Result<ManagedFilterEndpoint> fe = managedFilterEndpoint(profile, endpoint, engines);
  if (!fe) return fe.error();
  Result<PreparedDNSRelay> prepared = prepareManagedDNSRelay(
      std::move(deps), binding, std::move(config), dns_port, *password, false, *fe);
  if (!prepared) return prepared.error();
  Result<ManagedDependencies> table =
      prepareManagedDNSStop(Context::Background(), std::move(prepared->deps),
                            data / networkhost::recovery::kRecoveryJournalName, prepared->binding);
  if (!table) return table.error();
  // The DNS restore is bound with the session's resources, the relay's stop once it runs.
  table->bindResources = [bind = table->bindResources, pause](
                             const networkhost::recovery::RecoveryJournal& journal,
                             const networkhost::recovery::AdapterIntent& intent,
                             TunnelResources resources) -> Result<TunnelResources> {
    Result<TunnelResources> bound = bind(journal, intent, std::move(resources));
    if (!bound) return bound;
    return HoldingCloseSteps(std::move(*bound), pause);
  };
  table->activateDNS = [activate = table->activateDNS, pause](
                           const Context& ctx,
                           const networkhost::recovery::RecoveryJournal& journal,
                           const networkhost::recovery::AdapterIntent& intent,
                           TunnelResources& resources) -> Status {
    const Status activated = activate(ctx, journal, intent, resources);
    resources.stopResolver = HoldingBefore(resources.stopResolver, "close_resolver", pause);
    return activated;
  };
  return table;
}

// The owned network's journals in the data folder, each path as the recovery reads it.
std::vector<fsys::path> JournalPaths(const fsys::path& data) {
  const fsys::path routes = data / networkhost::recovery::kRecoveryJournalName;
  return {routes, networkhost::recovery::AdapterIntentPath(routes),
          data / networkhost::dns::kIPv4JournalName, data / networkhost::dns::kIPv6JournalName,
          data / networkhost::filter::kEgressJournalName};
}

// No owned network change of any run is left: no journal holds one.
Status AuditJournals(const fsys::path& data) {
  for (const fsys::path& journal : JournalPaths(data)) {
    std::error_code ec;
    if (fsys::exists(journal, ec) || ec) return Error("owned_network_change_left");
  }
  return OkStatus();
}

// The offline recovery of the owned network over the data folder's journals.
Status RecoverJournals(const Context& ctx, const fsys::path& data) {
  Result<guardtool::OwnedNetworkJournals> journals = guardtool::OpenOwnedNetworkJournals(data);
  if (!journals) return journals.error();
  return guardtool::RecoverOwnedNetworkBeforeRelease(ctx, *journals);
}

// The engine the pipeline loaded last, for the egress filter's engine proof.
struct LoadedEngine {
  std::mutex mu;
  std::shared_ptr<ManagedProcess> process;
};

// The owner lease of the data folder, as the service takes it before it touches the network.
std::shared_ptr<ownership::NetworkOwnerLease> AcquireOwnerLease(const fsys::path& data) {
  Result<ownership::NetworkOwnerFunctions> api = ownership::nativeNetworkOwnerFunctions();
  if (!api) return nullptr;
  ownership::NetworkOwnerAcquisition got = ownership::acquireNetworkOwnerWith(
      Context::Background(), data / ownership::kNetworkOwnerLockName, *api);
  return got.ok() ? got.lease : nullptr;
}

// Binds into `deps` the managed egress filter over the crash guard the test installed in the data
// folder, under `lease`, for the session --guard names of a network lifecycle of its own; the
// engine's endpoint by the profile's transport (UDP) or the protocol --protocol gives.
Status BindGuardedFilter(ManagedDependencies& deps, const std::map<std::string, std::string>& args,
                         const netaddr::Address& endpoint,
                         std::shared_ptr<ownership::NetworkOwnerLease> lease,
                         std::shared_ptr<LoadedEngine> engine) {
  const fsys::path data = args.at("data");
  auto guard = networkhost::crashguard::CrashGuardJournal::Open(
      data / networkhost::crashguard::kCrashGuardJournalName);
  if (!guard) return guard.error();
  egress::ManagedFilterOptions options;
  options.engine_path = engine::EngineExecutablePath(
      args.at("engines"), args.contains("engine") ? args.at("engine") : "mihomo");
  options.endpoint = endpoint;
  options.port = testing::kServerPort;
  options.protocol =
      static_cast<uint8_t>(args.contains("protocol") ? std::stoi(args.at("protocol")) : 17);
  options.state = [engine] {
    std::lock_guard lock(engine->mu);
    if (!engine->process) return egress::EngineProcess{};
    const engine::ProcessState state = engine->process->State();
    return egress::EngineProcess{state.Running, state.PID};
  };
  options.journal_path = data / networkhost::filter::kEgressJournalName;
  options.guard_journal = std::move(*guard);
  options.owner = std::move(lease);
  Result<std::shared_ptr<egress::ManagedWFPFilter>> filter =
      egress::newManagedWFPFilter(std::move(options));
  if (!filter) return filter.error();
  std::shared_ptr<ownership::NetworkLifecycle> lifecycle = ownership::NewNetworkLifecycle();
  auto connect = lifecycle->Begin(Context::Background(), "connect");
  if (!connect) return connect.error();
  if (Status registered = (*connect)->RegisterSession(args.at("guard")); !registered) {
    return registered;
  }
  (*connect)->Release();
  return bindStartupFilter(deps, *filter, lifecycle, args.at("guard"));
}

// The host: see the head of this file.
int Serve(const std::map<std::string, std::string>& args, const netaddr::Address& endpoint,
          const ManagedDependencies& deps, const std::string& pause,
          const std::shared_ptr<LoadedEngine>& engine) {
  const fsys::path data = args.at("data");
  const fsys::path engines = args.at("engines");
  const fsys::path work = args.at("work");
  const fsys::path token_path = args.at("serve");
  const fsys::path route_journal = data / networkhost::recovery::kRecoveryJournalName;
  const auto stop_budget = std::chrono::milliseconds(
      args.contains("stop-budget-ms") ? std::stoll(args.at("stop-budget-ms")) : 100'000);

  // TERM is taken by sigwait below, on this thread only.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &term, nullptr) != 0) return 3;

  // With the guard, the data folder's owner lease is this host's for its whole run.
  std::shared_ptr<ownership::NetworkOwnerLease> lease;
  if (args.contains("guard")) {
    lease = AcquireOwnerLease(data);
    if (!lease) return 3;
  }

  auto routes = networkhost::recovery::RecoveryJournal::New(route_journal);
  if (!routes) return 3;
  Result<std::shared_ptr<networkhost::managed::ManagedSessionOwnership>> session_ownership =
      networkhost::managed::NewManagedSessionOwnership(
          ownership::NewNetworkLifecycle(),
          std::shared_ptr<const networkhost::recovery::RecoveryJournal>(std::move(*routes)), {});
  if (!session_ownership) return 3;
  engine::ExperimentalOwnedTunnelConfiguration config;
  config.Enabled = true;
  config.Ownership = *session_ownership;
  // The session's system health check (the machine's own DNS and HTTPS through the tunnel)
  // needs a far side as well: it passes at once, as the start's far-side checks do.
  ManagedDependencies table = deps;
  table.bindResources = [bind = deps.bindResources](
                            const networkhost::recovery::RecoveryJournal& journal,
                            const networkhost::recovery::AdapterIntent& intent,
                            TunnelResources resources) -> Result<TunnelResources> {
    Result<TunnelResources> bound =
        bind ? bind(journal, intent, std::move(resources)) : Result<TunnelResources>(resources);
    if (bound && !bound->systemHealth) {
      bound->systemHealth = [](const Context& ctx) { return ctx.Check(); };
    }
    return bound;
  };
  config.Start = [=](const Context& ctx, const engine::EngineProfile& view,
                     const std::string&) -> engine::TunnelStart {
    Result<profile::Profile> parsed = profile::Parse(view.encoding);
    if (!parsed) return {nullptr, parsed.error()};
    Result<std::vector<int>> port = reserveManagedPorts(1);
    if (!port) return {nullptr, port.error()};
    // Each start binds an egress filter of its own over the guard.
    ManagedDependencies start = table;
    if (lease) {
      if (Status bound = BindGuardedFilter(start, args, endpoint, lease, engine); !bound) {
        return {nullptr, bound.error()};
      }
    }
    ManagedStart started = startManagedProfile(ctx, *parsed, endpoint, (*port)[0], engines, work,
                                               route_journal, start);
    return {started.session, started.error};
  };
  Result<std::unique_ptr<engine::OwnedTunnelManager>> made = engine::OwnedTunnelManager::New(
      engine::ManagerOptions{engines, work, profile::NewEngineProfileCodec()}, std::move(config),
      [](const Context&) { return OkStatus(); },
      [data](const Context&) { return AuditJournals(data); });
  if (!made) return 3;
  std::shared_ptr<engine::OwnedTunnelManager> owned = std::move(*made);

  Result<service::DataDir> data_dir = service::DataDir::Open(data);
  if (!data_dir) return 3;
  host::ManagedTunRecoveryAuthorities authorities{
      // Every process of this host, its engines too, is in its kill-on-close job: an earlier
      // run's processes ended with that run.
      .ContainEpoch = [](const std::string&) { return OkStatus(); },
      .RetireEpoch = [](const Context&, const std::string&) { return OkStatus(); },
      .RecoverNetwork = [data](const Context& ctx) { return RecoverJournals(ctx, data); },
      .AuditNetwork = [data](const Context&) { return AuditJournals(data); },
      .AuditOperation = [owned](const Context& ctx, const std::string& id) {
        return owned->AuditOperation(ctx, id);
      },
  };
  Result<std::shared_ptr<host::ManagedTunRecoveryStore>> opened =
      host::ManagedTunRecoveryStore::Open(data_dir->folder(), std::move(authorities));
  if (!opened) return 3;
  std::shared_ptr<host::ManagedTunRecoveryStore> store = std::move(*opened);

  host::ManagedTunnelController tunnel{
      .Connect = [owned](const Context& ctx, const host::Profile& profile,
                         const std::string& id) -> Status {
        Result<engine::EngineProfile> view = host::EngineProfileOf(profile);
        if (!view) return view.error();
        return owned->Connect(ctx, *view, id);
      },
      .Reconcile = [owned](const Context& ctx, const std::string& id) {
        return owned->Reconcile(ctx, id);
      },
      .Shutdown = [owned, pause](const Context& ctx) {
        if (pause == "shutdown") Hold(pause);
        return owned->Shutdown(ctx);
      },
      .Health = [owned](const Context& ctx, const std::string& id) {
        return owned->Health(ctx, id);
      },
      .Recovery = [store, pause] {
        host::ManagedTunRecovery records = host::managedTunRecords(store);
        records.RecordClosure = [record = records.RecordClosure, pause](
                                    const Context& ctx, const host::ManagedTunClosure& c) {
          if (pause == "record_closure") Hold(pause);
          return record(ctx, c);
        };
        return records;
      }(),
  };
  host::Controller controller;
  controller.Mode = host::ManagedTunnelMode{
      .Guard = [](const Context&) -> Result<std::string> { return std::string(); },
      .ManagedTunnel = std::move(tunnel)};

  Result<std::unique_ptr<host::PipeListener>> listener = host::testing::NewAdmittingPipeListener();
  Result<std::string> token = host::NewToken();
  if (!listener || !token) return 3;
  host::ServerOptions options;
  options.profiles = host::HostProfileCodec();
  std::optional<vantora::testing::AheadClock> ahead;
  if (args.contains("clock-ahead-ms")) {
    ahead.emplace(std::chrono::milliseconds(std::stoll(args.at("clock-ahead-ms"))));
    options.clock = &*ahead;
  }
  Result<std::unique_ptr<host::Server>> built = host::Server::NewWithController(
      *token, std::move(*listener), std::move(controller), std::move(options));
  if (!built) {
    Say("failed", built.error().Text());
    return 0;
  }
  std::unique_ptr<host::Server> server = std::move(*built);
  // As the service host publishes it: for the local system account and the pipe's user.
  if (!core::writeTokenWithSecurity(Context::Background(), token_path, *token,
                                    core::secureHostToken)) {
    return 3;
  }
  Status served = OkStatus();
  std::thread accept_loop([&] { served = server->Serve(); });
  Say("serving", server->HostEpoch());

  int signal = 0;
  while (sigwait(&term, &signal) != 0) {
  }
  ScopedContext stop = WithTimeout(Context::Background(), stop_budget);
  const Status closed = server->CloseContext(stop.ctx);
  (void)fs::RemoveFile(token_path, /*missing_ok=*/true);
  Say("closed", closed ? std::string("ok") : closed.error().Text());
  // A close left unproven may leave a step running that can be neither joined nor waited for.
  if (!closed) std::_Exit(1);
  accept_loop.join();
  return served ? 0 : 1;
}

int Run(std::map<std::string, std::string> args) {
  for (const char* required : {"engines", "work", "data", "endpoint", "pause"}) {
    if (!args.contains(required)) return 2;
  }
  if (!platform::JoinNewKillOnCloseJob(false)) return 3;
  // With --await-term, TERM is taken by sigwait, on no thread but this one: blocked before any
  // other thread exists, so every thread the start makes inherits the mask.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (args.contains("await-term") && pthread_sigmask(SIG_BLOCK, &term, nullptr) != 0) return 3;
  if (args.contains("netns") && !EnterNamespace(args["netns"])) return 3;
  const std::string pause = args["pause"];
  const fsys::path data = args["data"];
  const fsys::path engines = args["engines"];
  const std::string engine_id = args.contains("engine") ? args["engine"] : "mihomo";

  nlohmann::ordered_json doc = engine_id == "sing-box" ? profile::testing::SingBox()
                                                       : profile::testing::MihomoHysteria2();
  doc["server"] = {{"host", args["endpoint"]}, {"port", testing::kServerPort}};
  doc["healthUrl"] = "https://health.example.com/generate_204";
  doc["tun"] = {{"enabled", true}};
  Result<profile::Profile> profile = profile::Parse(doc.dump());
  Result<netaddr::Address> endpoint = netaddr::Address::Parse(args["endpoint"]);
  // The health port and, with --dns, the engine's DNS ingress port.
  Result<std::vector<int>> port = reserveManagedPorts(args.contains("dns") ? 2 : 1);
  if (!profile || !endpoint || !port) return 3;

  ManagedDependencies deps = testing::PassingProbesTable();
  // The engine the pipeline loads, for the egress filter's engine proof.
  auto engine = std::make_shared<LoadedEngine>();
  deps.processFor = [base = deps.processFor, engine](const fsys::path& dir, const fsys::path& work,
                                                     std::string_view id) -> ProcessResult {
    ProcessResult loaded = base(dir, work, id);
    if (loaded) {
      std::lock_guard lock(engine->mu);
      engine->process = *loaded;
    }
    return loaded;
  };
  deps.stageEntered = [pause](std::string_view stage) {
    if (stage == pause) Hold(stage);
  };
  if (args.contains("report-adapter")) {
    deps.wait = [base = deps.wait](const Context& ctx, std::string_view name, bool present,
                                   const networkhost::managed::InterfaceObserver& observer) {
      int seen = 0;
      return base(ctx, name, present, [&](bool found, const std::vector<std::string>& addresses) {
        if (observer) observer(found, addresses);
        const std::string managed(networkhost::managed::kManagedTunAddress);
        if (!present || std::ranges::find(addresses, managed) == addresses.end()) return;
        if (++seen == 2) Say("adapter", "waiting");
      });
    };
  }
  if (args.contains("dns")) {
    Result<ManagedDependencies> with_dns = WithOwnedDNS(
        std::move(deps), args["dns"], *profile, *endpoint, engines, data, (*port)[1], pause);
    if (!with_dns) {
      Say("failed", with_dns.error().Text());
      return 0;
    }
    deps = std::move(*with_dns);
  } else {
    deps.bindResources = [pause](const networkhost::recovery::RecoveryJournal&,
                                 const networkhost::recovery::AdapterIntent&,
                                 TunnelResources resources) -> Result<TunnelResources> {
      return HoldingCloseSteps(std::move(resources), pause);
    };
  }

  if (args.contains("serve")) return Serve(args, *endpoint, deps, pause, engine);

  std::shared_ptr<ownership::NetworkOwnerLease> lease;
  if (args.contains("guard")) {
    lease = AcquireOwnerLease(data);
    if (!lease || !BindGuardedFilter(deps, args, *endpoint, lease, engine)) return 3;
  }

  ManagedStart started = startManagedProfile(
      Context::Background(), *profile, *endpoint, (*port)[0], engines, args["work"],
      data / networkhost::recovery::kRecoveryJournalName, deps);
  if (!started.error) {
    Say("failed", started.error.error().Text());
    std::fprintf(stderr, "%s\n", Chain(started.error.error()).c_str());
    return 0;
  }
  if (pause == testing::kHostReady) Hold(pause);
  if (args.contains("await-term")) {
    std::printf("running\n");
    std::fflush(stdout);
    int signal = 0;
    while (sigwait(&term, &signal) != 0) {
    }
  }
  if (Status closed = started.session->Close(Context::Background()); !closed) {
    Say("failed", closed.error().Text());
    return 0;
  }
  Say("missed", pause);
  return 0;
}

}  // namespace
}  // namespace vantora::managedtun

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (!flag.starts_with("--")) return 2;
    args[std::string(flag.substr(2))] = argv[i + 1];
  }
  if (argc % 2 != 1) return 2;
  return vantora::managedtun::Run(std::move(args));
}
