#include "client/runtime/host/vuru_assembly.h"

#include <cstdio>
#include <string>
#include <utility>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/host/reply_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/networkhost/protection/crash_protection.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/profile/subscription/manager.h"
#include "client/runtime/profile/subscription/store.h"
#include "client/runtime/vuru/adapter/firewall.h"
#include "client/runtime/vuru/coexistence/mesh_exceptions.h"
#include "client/runtime/vuru/conflict/conflict.h"
#include "client/runtime/vuru/engine/engine_protection.h"
#include "client/runtime/vuru/engine/health_addresses.h"
#include "client/runtime/vuru/engine/native_cleanup.h"
#include "client/runtime/vuru/engine/probe_network.h"
#include "client/runtime/vuru/engine/validation_cache.h"
#include "client/runtime/vuru/engine/warmup.h"
#include "client/runtime/vuru/engine/xray.h"
#include "client/runtime/vuru/import/connect_timing.h"
#include "client/runtime/vuru/import/importer.h"
#include "client/runtime/vuru/import/prepare.h"
#include "client/runtime/vuru/import/subscription_client.h"
#include "client/runtime/vuru/import/system_lookup.h"
#include "client/runtime/vuru/prepare/lan.h"
#include "client/runtime/vuru/prepare/occupied.h"
#include "client/runtime/vuru/report/bundle.h"
#include "client/runtime/vuru/report/routing_trace.h"
#include "client/runtime/vuru/session/clock_skew.h"
#include "client/runtime/vuru/session/crash_protection_adapter.h"
#include "client/runtime/vuru/session/status.h"

namespace vantora::host {
namespace {

using vuru::VuruVPN;
using vuru::VuruVPNEngine;

// Stands for an engine left by an earlier run that no engine object could be made for: the
// start-up cleanup cannot prove it gone, so the session stays recovery_required.
class UnretirableEngine final : public VuruVPNEngine {
 public:
  explicit UnretirableEngine(Error why) : why_(std::move(why)) {}
  Status Health(const Context&) override { return why_; }
  bool Running() const override { return false; }
  Status Start(const Context&) override { return why_; }
  Status Stop(const Context&) override { return why_; }

 private:
  Error why_;
};

void LogToStandardError(std::string_view line) {
  const std::string stamp = timefmt::FormatLocalMillis(Clock::System().Now());
  std::fprintf(stderr, "%s %.*s\n", stamp.c_str(), static_cast<int>(line.size()), line.data());
}

Error Unavailable() { return Error(engine::kEngineUnavailable); }

// The failure under `code`, its text led by the code (the host's fatal line shows only the text).
Error Coded(std::string_view code, const Error& cause) {
  return Error::WithCause(std::string(code), std::string(code) + ": " + cause.Text(), cause);
}

// The owner that the start-up cleanup retires. A marker that does not decode cannot be trusted
// for a name, but says that an engine may have been left: its adapters are found by the naming
// rule, as they are without a marker, and the host goes on serving instead of failing every
// start until someone removes the file by hand.
Result<vuru::VuruRecoveredOwner> LeftoverOwner(const fs::Folder& work_root,
                                               const std::function<void(std::string_view)>& log) {
  Result<std::optional<vuru::VuruRecoveredOwner>> marker = vuru::readVuruOwnerMarkerAt(work_root);
  if (marker) {
    if (*marker) return **marker;
    return vuru::VuruRecoveredOwner{};
  }
  if (marker.error().Is(vuru::kVuruOwnerMarkerUndecodable)) {
    log("vuru_owner_marker_unknown_owner error=" + marker.error().Text());
    vuru::VuruRecoveredOwner unknown;
    unknown.marker_exists = true;
    return unknown;
  }
  return marker.error();
}

using EngineProof = std::function<Status(const Context&, const VuruEngineEnvironment&)>;

// The protection's absence check: the owner marker means an engine of this or an earlier run may
// still be there; without it both of the engine's proofs run, the absence of its process, adapter
// and routes and the absence of its filtering objects (a core that died leaves its sublayer and
// filters behind with no marker), and every failure of either is returned, joined.
networkhost::protection::AbsenceCheck AbsenceCheck(service::DataDir work_root,
                                                   VuruEngineEnvironment env, EngineProof proof,
                                                   EngineProof firewall) {
  return [work_root = std::move(work_root), env = std::move(env), proof = std::move(proof),
          firewall = std::move(firewall)](const Context& ctx) -> Status {
    Result<platform::FileInfo> marker =
        platform::InfoInFolder(work_root.handle(), vuru::kVuruOwnerMarkerFile);
    if (marker) return Error(kVuruOwnerOrUnknownRemains);
    if (!fs::IsNotFound(marker.error())) {
      return Coded(kVuruOwnerOrUnknownRemains, marker.error());
    }
    const Status absent = proof ? proof(ctx, env) : Status(Unavailable());
    const Status filtering = firewall ? firewall(ctx, env) : Status(Unavailable());
    if (absent && filtering) return OkStatus();
    if (!absent && !filtering) return Error::Join(absent.error(), filtering.error());
    return absent ? filtering : absent;
  };
}

}  // namespace

VuruAssemblyParts DefaultVuruAssemblyParts() {
  VuruAssemblyParts parts;
  // One validation cache for the host: an unchanged core is hashed and tested once.
  auto cache = std::make_shared<vuru::VuruValidationCache>();
  parts.engine_factory = [cache](const VuruEngineEnvironment& env) -> vuru::VuruVPNEngineFactory {
    return [env, cache](std::string_view config) -> Result<std::shared_ptr<VuruVPNEngine>> {
      Result<std::shared_ptr<vuru::VuruXray>> engine =
          vuru::newVuruXrayEngine(config, env.engines, env.work_root, env.marker,
                                  vuru::EngineProtectionOf(env.crash_protection));
      if (!engine) return engine.error();
      (*engine)->SetValidationCache(cache);
      (*engine)->SetProbeRound(env.probe_round);
      if (env.routing_trace) (*engine)->SetRoutingTrace(env.routing_trace);
      (*engine)->SetCleanup(vuru::NativeVuruEngineCleanup());
      // Strict mode with LAN bypass keeps a mesh VPN beside the tunnel working.
      (*engine)->SetCoexistence(vuru::vuruMeshNetworkExceptions);
      return std::shared_ptr<VuruVPNEngine>(std::move(*engine));
    };
  };
  parts.recovered_engine =
      [](const VuruEngineEnvironment& env,
         const vuru::VuruRecoveredOwner& owner) -> Result<std::shared_ptr<VuruVPNEngine>> {
    std::shared_ptr<vuru::VuruXray> engine = vuru::recoveredVuruXrayEngine(
        env.engines, env.marker,
        vuru::vuruOwner{.Name = owner.name, .Index = owner.index, .LUID = owner.luid},
        /*owns_marker=*/true, vuru::EngineProtectionOf(env.crash_protection));
    engine->SetCleanup(vuru::NativeVuruEngineCleanup());
    return std::shared_ptr<VuruVPNEngine>(std::move(engine));
  };
  parts.probe_round = []() -> vuru::VuruProbeRound {
    return vuru::NewVuruProbeRound(std::make_shared<vuru::VuruHealthAddresses>());
  };
  parts.absence_proof = [cache](const Context& ctx, const VuruEngineEnvironment& env) -> Status {
    // The warm-up's version run is a core of this install: let it end first, as a launch does.
    if (Status s = cache->AwaitWarmup(ctx); !s) return s;
    // An engine object with only its binary: the read-only proof that no core, adapter or
    // route of any engine of this install remains.
    std::shared_ptr<vuru::VuruXray> probe = vuru::recoveredVuruXrayEngine(
        env.engines, env.marker, vuru::vuruOwner{}, /*owns_marker=*/false, nullptr);
    probe->SetCleanup(vuru::NativeVuruEngineCleanup());
    return probe->verifyAbsent(ctx);
  };
  parts.firewall_proof = [](const Context& ctx, const VuruEngineEnvironment& env) -> Status {
    return vuru::vuruNativeFirewall(ctx, engine::EngineExecutablePath(env.engines, engine::kXray),
                                    /*remove=*/false);
  };
  parts.resolve_conflict = [](const Context& ctx, std::string_view app_name) -> Status {
    return vuru::resolveVuruConflictWindows(ctx, app_name);
  };
  // A launch waits for this warm-up (AwaitWarmup) before it proves that no core runs.
  parts.warm_up = [cache](const Context& ctx, const VuruEngineEnvironment& env) {
    return vuru::VuruWarmupJob(ctx, cache, env.engines);
  };
  return parts;
}

// ---- the expiry stop and the admission ----

void VuruExpiryStopper::Bind(std::weak_ptr<VuruVPN> vpn) {
  std::lock_guard hold(mu_);
  vpn_ = std::move(vpn);
}

void VuruExpiryStopper::Expired() {
  std::weak_ptr<VuruVPN> weak;
  {
    std::lock_guard hold(mu_);
    weak = vpn_;
  }
  std::shared_ptr<VuruVPN> vpn = weak.lock();
  if (!vpn) return;
  std::string id = vpn->Status().session_id;
  tasks_.Spawn([this, weak = std::move(weak), id = std::move(id)] {
    std::shared_ptr<VuruVPN> vpn = weak.lock();
    if (!vpn) return;
    ScopedContext budget = WithTimeout(Context::Background(clock_), kVuruExpiredStopBudget);
    // The session's status says how the stop went.
    IgnoreError(vpn->Stop(budget.ctx, id));
  });
}

Result<std::function<void()>> VuruAdmission::Admit(const Context& ctx) {
  std::function<Result<std::function<void()>>(const Context&)> admit;
  {
    std::lock_guard hold(mu_);
    admit = admit_;
  }
  if (!admit) return std::function<void()>([] {});
  return admit(ctx);
}

void VuruAdmission::Set(std::function<Result<std::function<void()>>(const Context&)> admit) {
  std::lock_guard hold(mu_);
  admit_ = std::move(admit);
}

// ---- the session ----

VuruServiceSession::~VuruServiceSession() { Close(); }

void watchUIProcess(TaskGroup& tasks, const Context& life, std::shared_ptr<VuruVPN> vpn,
                    Clock& clock, std::string_view session_id, int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return;
  Result<platform::ProcessHandle> process =
      platform::OpenProcess(static_cast<platform::ProcessId>(pid));
  if (!process) return;
  auto held = std::make_shared<platform::ProcessHandle>(std::move(*process));
  tasks.Spawn([held, life, vpn = std::move(vpn), &clock, id = std::string(session_id)] {
    if (!held->WaitExit(life)) return;
    const vuru::VuruVPNStatus status = vpn->Status();
    // In strict mode the session outlives the user interface.
    if (status.strict_mode || status.session_id != id || status.state == vuru::kStateIdle) return;
    ScopedContext budget = WithTimeout(Context::Background(clock), kVuruUIExitStopBudget);
    IgnoreError(vpn->Stop(budget.ctx, id));  // the status reports the outcome
  });
}

void VuruServiceSession::WatchUIProcess(std::string_view session_id, int64_t pid) {
  watchUIProcess(watchers_, life_.ctx, vpn_, *clock_, session_id, pid);
}

void VuruServiceSession::Close() {
  life_.cancel.Cancel();
  watchers_.Join();
  if (expiry_) expiry_->Join();
  if (resumer_) resumer_->Join();
}

Result<std::shared_ptr<VuruServiceSession>> newServiceVuruVPN(VuruAssemblyOptions options) {
  Clock& clock = options.clock != nullptr ? *options.clock : Clock::System();
  const std::function<void(std::string_view)> log =
      options.log ? options.log : std::function<void(std::string_view)>(LogToStandardError);
  const fs::Folder work = options.work_root.folder();
  VuruAssemblyParts& parts = options.parts;

  Result<vuru::VuruRecoveredOwner> owner = LeftoverOwner(work, log);
  if (!owner) return owner.error();
  const bool strict_mode = options.strict_mode.value_or(vuru::loadVuruSettings(work).strictMode);

  VuruEngineEnvironment env{.engines = options.engines,
                            .work_root = work.path,
                            .marker = work.path / vuru::kVuruOwnerMarkerFile,
                            .protection = nullptr,
                            .crash_protection = nullptr,
                            .probe_round = nullptr,
                            .routing_trace = std::make_shared<vuru::VuruRoutingTrace>(clock)};
  ScopedContext start = WithTimeout(Context::Background(clock), kVuruProtectionStartBudget);
  Result<std::unique_ptr<networkhost::protection::VuruCrashProtection>> crash =
      networkhost::protection::VuruCrashProtection::New(
          start.ctx,
          AbsenceCheck(options.work_root, env, parts.absence_proof, parts.firewall_proof),
          strict_mode);
  if (!crash) {
    return Coded(kVuruProtectionStartupFailed, crash.error());
  }
  (*crash)->trace_connect = [](std::string_view stage, std::chrono::nanoseconds elapsed) {
    vuru::vuruConnectTiming(stage, elapsed);
  };
  std::shared_ptr<networkhost::protection::VuruCrashProtection> crash_protection =
      std::move(*crash);
  auto protection = std::make_shared<vuru::CrashProtectionAdapter>(crash_protection);
  env.protection = protection;
  env.crash_protection = crash_protection;
  if (parts.probe_round) env.probe_round = parts.probe_round();

  Result<profile::subscription::Store> store =
      profile::subscription::NewStore(work.path / vuru::kVuruSubscriptionFolder);
  if (!store) {
    IgnoreError(protection->Close());  // the store's error is the one the host reports
    return Coded(kVuruSubscriptionStoreUnavailable, store.error());
  }

  std::shared_ptr<VuruServiceSession> session(new VuruServiceSession());
  session->clock_ = &clock;
  session->work_root_ = options.work_root;
  session->protection_ = protection;
  session->settings_ = std::make_unique<vuru::VuruSettingsFile>(work);
  session->expiry_ = std::make_shared<VuruExpiryStopper>(clock);
  session->resumer_ = std::make_unique<vuru::VuruUpdateResumer>(clock);
  session->routing_trace_ = env.routing_trace;

  session->manager_ = std::make_shared<profile::subscription::Manager>(
      std::move(*store), vuru::newVuruSubscriptionClient(options.subscription_http));
  session->manager_->SetConfirmInterval(profile::subscription::defaultConfirmInterval);
  session->manager_->SetOnExpired([expiry = session->expiry_] { expiry->Expired(); });
  auto retrying = std::make_shared<vuru::vuruRetryingImporter>();
  retrying->next = std::make_shared<vuru::vuruManagerImporter>(session->manager_);

  auto slot = std::make_shared<std::weak_ptr<VuruVPN>>();
  const vuru::VuruOccupiedNetworkSource occupied = vuru::vuruOccupiedIPv4Networks;
  vuru::VuruVPNOptions vpn_options;
  vpn_options.protection = protection;
  vpn_options.reconnect_attempts = kVuruReconnectAttempts;
  vpn_options.strict_mode = strict_mode;
  vuru::VuruVPNHooks& hooks = vpn_options.hooks;
  std::weak_ptr<VuruServiceSession> weak_session = session;
  hooks.SaveSettings = [weak_session](bool strict) -> Status {
    std::shared_ptr<VuruServiceSession> s = weak_session.lock();
    if (!s) return Error(codes::kHostStopping);
    return s->settings().SaveStrictMode(strict);
  };
  hooks.SetAutoConnect = [weak_session](bool enabled) -> Status {
    std::shared_ptr<VuruServiceSession> s = weak_session.lock();
    if (!s) return Error(codes::kHostStopping);
    return s->settings().SetAutoConnect(enabled);
  };
  hooks.WatchUIProcess = [weak_session](std::string_view session_id, int64_t pid) {
    if (std::shared_ptr<VuruServiceSession> s = weak_session.lock()) {
      s->WatchUIProcess(session_id, pid);
    }
  };
  hooks.Admit = [admission = session->admission_](const Context& ctx) {
    return admission->Admit(ctx);
  };
  hooks.Prepare =
      vuru::prepareVuruConnectWithNetworks(retrying, occupied, vuru::vuruSystemLookup());
  hooks.RefreshReconnectConfig = [occupied](const Context& ctx, std::string_view config) {
    return vuru::refreshVuruReconnectTUN(ctx, config, occupied);
  };
  auto is_strict = [slot, protection]() -> bool {
    if (protection->Required().value_or(false)) return true;
    std::shared_ptr<VuruVPN> vpn = slot->lock();
    return vpn != nullptr && vpn->Status().strict_mode;
  };
  hooks.PrepareReconnect =
      vuru::prepareVuruReconnectWithNetworks(occupied, {is_strict}, hooks.Prepare);
  hooks.ClockSkew = [manager = session->manager_,
                     &clock](const Context&) -> std::optional<std::string> {
    Result<profile::subscription::Subscription> active = manager->GetActive();
    if (!active) return std::nullopt;
    auto date = active->Headers.find("Date");
    if (date == active->Headers.end()) return std::nullopt;
    Result<vuru::DateSkew> skew =
        vuru::CompareDateHeader(clock.Now(), date->second, kVuruClockSkewThreshold);
    if (!skew || !skew->skewed) return std::nullopt;
    return vuru::FormatClockSkewCode(skew->skew);
  };
  hooks.ResolveConflict = parts.resolve_conflict;
  hooks.CollectReport = [slot, trace = env.routing_trace, work = work.path,
                         install = options.install, downloads = options.report_downloads,
                         clock = &clock](const Context& ctx, std::string_view params,
                                 uintptr_t pipe_handle) -> Result<std::string> {
    std::shared_ptr<VuruVPN> vpn = slot->lock();
    if (!vpn) return Error(codes::kHostStopping);
    vuru::ReportRequest request;
    request.raw_params = std::string(params);
    request.exe_dir = install;
    request.work_root = work;
    request.status = vpn->Status();
    request.trace = trace.get();
    request.caller.pipe_handle = pipe_handle;
    request.caller.downloads_override = downloads;
    request.clock = clock;
    Result<vuru::ReportResult> report = vuru::collectSupportReport(ctx, request);
    if (!report) return report.error();
    return vuru::ReportResultJson(*report);
  };
  hooks.TraceConnect = [](std::string_view stage, Duration elapsed) {
    vuru::vuruConnectTiming(stage, elapsed);
  };

  vuru::VuruVPNEngineFactory factory =
      parts.engine_factory ? parts.engine_factory(env)
                           : [](std::string_view) -> Result<std::shared_ptr<VuruVPNEngine>> {
    return Unavailable();
  };

  // Every start retires what an engine may have left, whether or not a marker was found.
  std::shared_ptr<VuruVPNEngine> leftover;
  Result<std::shared_ptr<VuruVPNEngine>> recovered =
      parts.recovered_engine ? parts.recovered_engine(env, *owner)
                             : Result<std::shared_ptr<VuruVPNEngine>>(Unavailable());
  if (recovered) {
    leftover = std::move(*recovered);
  } else if (owner->marker_exists) {
    leftover = std::make_shared<UnretirableEngine>(recovered.error());
  }

  session->vpn_ =
      std::make_shared<VuruVPN>(std::move(vpn_options), std::move(factory), leftover, clock);
  *slot = session->vpn_;
  session->expiry_->Bind(session->vpn_);

  ScopedContext retire = WithTimeout(Context::Background(clock), kVuruLeftoverStopBudget);
  if (Status retired = session->vpn_->RetireLeftover(retire.ctx); !retired) {
    // The status stays recovery_required and the engine recorded until a later stop succeeds.
    session->leftover_error_ = retired.error();
    log("vuru_leftover_retire_failed error=" + retired.error().Text());
  }
  // After the retirement: the warm-up runs the core's binary, which the retirement's proof that
  // no core runs would take for a leftover.
  if (parts.warm_up) {
    if (std::function<void()> job = parts.warm_up(session->life_.ctx, env)) {
      session->watchers_.Spawn(std::move(job));
    }
  }
  return session;
}

void bindVuruVPN(VuruServiceSession& session, const std::shared_ptr<NetworkControl>& network) {
  GuardFn kept_guard = network->Guard();
  std::function<bool()> kept_idle = network->IdleTest();
  std::weak_ptr<NetworkControl> weak_network = network;
  session.admission().Set(
      [weak_network, kept_guard, kept_idle](const Context& ctx) -> Result<std::function<void()>> {
        std::shared_ptr<NetworkControl> net = weak_network.lock();
        if (!net) return Error(codes::kHostStopping);
        if (!net->lifecycle().TryLock()) return Error(kNetworkOperationBusy);
        bool admitted = !net->Closing();
        if (admitted && kept_guard) {
          Result<std::string> code = kept_guard(ctx);
          admitted = code && code->empty();
        }
        if (admitted && kept_idle) admitted = kept_idle();
        if (!admitted) {
          net->lifecycle().Unlock();
          return Error(kNetworkNotIdle);
        }
        return std::function<void()>([net] { net->lifecycle().Unlock(); });
      });
  std::weak_ptr<VuruVPN> weak_vpn = session.vpn();
  network->SetGuard([weak_vpn, kept_guard](const Context& ctx) -> Result<std::string> {
    std::shared_ptr<VuruVPN> vpn = weak_vpn.lock();
    if (vpn && !vpn->Idle()) return std::string(kVuruActiveOrRecoveryRequired);
    if (!kept_guard) return std::string();
    return kept_guard(ctx);
  });
  network->SetIdle([weak_vpn, kept_idle] {
    std::shared_ptr<VuruVPN> vpn = weak_vpn.lock();
    if (vpn && !vpn->Idle()) return false;
    return !kept_idle || kept_idle();
  });
}

}  // namespace vantora::host
