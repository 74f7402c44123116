/*
 * Runs one proxy core or one tunnel at a time. Operations that start or stop it hold the one-slot
 * lease, while mu_ guards the recorded fields. StartLocked, StartTunnelWithID, StopLocked and
 * HealthRemoteLocked expect the lease and take mu_ themselves; RetireForStartLocked,
 * ClearCoreLocked and OwnedTunnelStateLocked expect mu_ to be held. Connect adds an egress probe
 * and a background health watch to the plain start of a core. Clean-up after a failed start runs
 * on contexts from Fresh, because the request's own may have ended.
 */
#include "client/runtime/engine/manager/manager.h"

#include <atomic>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/probe/egress.h"
#include "client/runtime/probe/health_watch.h"
#include "client/runtime/probe/listener_owner.h"

namespace vantora::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kCleanupStopBudget = seconds(5);
constexpr auto kStartupEgressBudget = seconds(8);
constexpr auto kStartupEgressInterval = milliseconds(100);
constexpr auto kWatchInterval = seconds(15);
constexpr auto kWatchTtl = seconds(30);
constexpr auto kListenerWindow = seconds(2);
constexpr auto kListenerDialTimeout = milliseconds(100);
constexpr auto kListenerRetryPause = milliseconds(25);
constexpr int kRestartAttempts = 4;
// Doubled after each failed attempt: four attempts are separated by pauses of 250, 500 and 1000
// ms.
constexpr auto kRestartFirstPause = milliseconds(250);
// Clean-up after a failed tunnel start: the stop (longer when an ownership service must confirm
// it) and the confirmation of a session that never got a tunnel.
constexpr auto kTunnelCleanupBudget = seconds(55);
constexpr auto kOwnedTunnelCleanupBudget = seconds(90);
constexpr auto kConfirmStoppedBudget = seconds(15);

// Only the encoding is hashed, so two profiles count as the same exactly when their encodings
// match byte for byte.
std::array<uint8_t, 32> ProfileDigest(const EngineProfile& profile) {
  return crypto::Sha256(profile.encoding);
}

bool IsZero(const std::array<uint8_t, 32>& digest) {
  for (uint8_t b : digest) {
    if (b != 0) return false;
  }
  return true;
}

// A Status reads as true on success, so a clean-up that worked leaves the first error alone, and
// one that failed is reported together with it.
Status Joined(const Error& first, const Status& second) {
  if (second) return first;
  return Error::Join(first, second.error());
}

}  // namespace

// Despite its name, this also checks the session ids callers pass for owned tunnels.
bool validProxyOwner(std::string_view id) { return ids::IsLowerHex(id, 32); }

// Holds the operations lease and the operation's own context for one public operation.
class Manager::Operation {
 public:
  // Built by TakeLease after the lease is acquired, so the destructor can release it without a
  // check. The cancel scope is published in op_cancel_, where Stop picks it up to interrupt this
  // operation.
  Operation(Manager* manager, const Context& ctx) : manager_(manager) {
    ScopedContext scoped = WithCancel(ctx);
    ctx_ = scoped.ctx;
    cancel_ = std::make_shared<CancelScope>(std::move(scoped.cancel));
    std::lock_guard lock(manager_->op_mu_);
    manager_->op_cancel_ = cancel_;
  }
  ~Operation() {
    {
      std::lock_guard lock(manager_->op_mu_);
      if (manager_->op_cancel_ == cancel_) manager_->op_cancel_.reset();
    }
    cancel_->Cancel();
    // Released last, when the context has been cancelled and the scope withdrawn, so the next
    // holder does not overlap with this operation.
    manager_->operations_.Release();
  }
  const Context& ctx() const { return *ctx_; }

 private:
  Manager* manager_;
  std::optional<Context> ctx_;
  std::shared_ptr<CancelScope> cancel_;
};

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {}

Manager::~Manager() {
  std::shared_ptr<probe::HealthWatch> watch;
  std::vector<std::shared_ptr<probe::HealthWatch>> retired;
  std::shared_ptr<Process> proc;
  {
    // The members are moved out under mu_ but torn down after it is released, because a watch's
    // probe goes through HealthRemote, which takes mu_. The watches go before the core, since they
    // call back into this manager and probe that core.
    std::lock_guard lock(mu_);
    watch = std::move(watch_);
    retired = std::move(retired_watches_);
    proc = std::move(proc_);
  }
  if (watch) watch->Close();
  watch.reset();
  retired.clear();
  proc.reset();  // the runner ends its run and waits for it
}

// Not tied to a request: used for the core's lifetime and for clean-up that must go on after the
// caller's context has ended.
Context Manager::Fresh() const { return Context::Background(*options_.clock); }

Result<std::unique_ptr<Manager::Operation>> Manager::TakeLease(const Context& ctx) {
  if (Status s = operations_.Acquire(ctx); !s) return s.error();
  return std::make_unique<Operation>(this, ctx);
}

// Needs mu_. The port and the digest go together with the process, so health checks never match a
// profile against a core that has been dropped.
void Manager::ClearCoreLocked() {
  proc_.reset();
  lifetime_.reset();
  port_ = 0;
  active_profile_ = {};
}

Status Manager::ListenerCheck(const Context& ctx, int port, int pid) const {
  if (port == 0) return Error(kRuntimeNotRunning);
  // The deadline is tested after an attempt, so the listener is looked for at least once. With
  // nothing listening, pauses of 25 ms in a window of 2 s give about 80 looks.
  SteadyTime deadline = ctx.clock().Steady() + kListenerWindow;
  for (;;) {
    // A port the core has not taken yet can be taken by any local program, and that program
    // would answer in the core's place: only a listener the core itself holds counts, and a
    // listener held by anyone else ends the wait at once.
    if (probe::LoopbackListenerExists(port)) {
      if (Status owned = probe::CheckLoopbackListenerOwner(port, pid); !owned) return owned;
      if (platform::net::DialTcp4(ctx, "127.0.0.1", port, kListenerDialTimeout)) return OkStatus();
    }
    if (ctx.clock().Steady() > deadline || ctx.Done()) return Error(kLocalListenerUnavailable);
    // An ended context is caught by the check at the top of the loop.
    (void)SleepFor(ctx, kListenerRetryPause);
  }
}

// The core is forgotten only after a stop that succeeded. If the stop fails, proc_ stays recorded
// and a later Stop can try again.
Status Manager::CleanupFailedCore(const std::shared_ptr<Process>& proc) {
  ScopedContext budget = WithTimeout(Fresh(), kCleanupStopBudget);
  Status stopped = proc->Stop(budget.ctx);
  if (!stopped) return stopped;
  std::lock_guard lock(mu_);
  if (proc_ == proc) ClearCoreLocked();
  return OkStatus();
}

// Needs mu_. A recorded session id blocks a start even without a tunnel, because that session has
// not been confirmed as stopped.
Status Manager::RetireForStartLocked() {
  if (tunnel_ || !tunnel_session_id_.empty() || (proc_ && proc_->State().Running)) {
    return Error(kRuntimeAlreadyRunning);
  }
  if (watch_) {
    watch_->Close();
    // The closed watch is parked rather than joined: its probe may be waiting for the lease that
    // this start holds. Later starts drop the watches that have ended by then.
    retired_watches_.push_back(std::move(watch_));
  }
  std::erase_if(retired_watches_, [](const auto& w) { return w->Ended(); });
  return OkStatus();
}

Status Manager::StartTunnelWithID(const Context& ctx, const EngineProfile& requested,
                                  const std::string& id) {
  std::shared_ptr<ManagedTunnelOwnership> ownership;
  ManagedTunnelStarter managed;
  std::function<TunnelStart(const Context&, const EngineProfile&, const std::string&)> owned;
  {
    std::lock_guard lock(mu_);
    ownership = tunnel_ownership_;
    managed = tunnel_start_;
    owned = owned_tunnel_start_;
  }
  if (!managed && !owned) return Error(kTunNetworkHostUnavailable);
  // A caller's own id is accepted only for an owned tunnel. With an empty id either kind of
  // starter will do, and an id is generated below.
  if (!id.empty() && (!validProxyOwner(id) || !owned || !ownership)) {
    return Error(kOwnedTunConfigurationRequired);
  }
  Result<EngineProfile> profile = options_.codec->Parse(requested.encoding);
  if (!profile) return profile.error();
  if (Status s = probe::CheckHealthPolicy(*profile, *options_.codec); !s) return s;
  {
    std::lock_guard lock(mu_);
    if (Status s = RetireForStartLocked(); !s) return s;
    // An exited core is dropped without a stop: nothing of it runs any more.
    ClearCoreLocked();
  }
  std::string session_id = id;
  if (session_id.empty()) {
    Result<std::string> made = ids::NewId32();
    if (!made) return made.error();
    session_id = std::move(*made);
  }

  TunnelStart started;
  if (owned) {
    // The owned starter and the ownership service are installed together, so ownership is set
    // whenever owned is. A failed reservation returns before the id is recorded and leaves nothing
    // to confirm.
    if (Status s = ownership->ReserveSession(ctx, session_id); !s) return s;
    {
      std::lock_guard lock(mu_);
      // Recorded before the starter runs, so that a start which yields no tunnel still leaves an
      // id to confirm as stopped.
      tunnel_session_id_ = session_id;
    }
    started = owned(ctx, *profile, session_id);
  } else {
    started = managed(ctx, *profile);
  }

  // A starter may return a tunnel along with an error. The tunnel is recorded in either case,
  // because StopLocked finds what it must close through these fields.
  if (started.tunnel) {
    {
      std::lock_guard lock(mu_);
      tunnel_ = started.tunnel;
      tunnel_session_id_ = session_id;
      active_profile_ = ProfileDigest(*profile);
    }
    Status result = started.error;
    if (result) {
      if (auto err = ctx.Err()) result = *err;
    }
    // A fresh tunnel must be fully ready; "tun_degraded", which CheckOwnedTunnelHealth accepts
    // later on, counts as a failed start here.
    if (result && TunnelState(*started.tunnel) != "tun_proxy_ready") {
      result = Error(kTunStartNotHealthy);
    }
    if (result) return OkStatus();
    // The request may have ended: the tunnel is taken down on a budget of its own.
    ScopedContext budget =
        WithTimeout(Fresh(), ownership ? kOwnedTunnelCleanupBudget : kTunnelCleanupBudget);
    return Joined(result.error(), StopLocked(budget.ctx));
  }
  // A success without a tunnel is turned into an error of its own, so this path cannot return OK.
  Error cause = started.error ? Error(kTunStartMissingSession) : started.error.error();
  if (!ownership) return cause;
  ScopedContext budget = WithTimeout(Fresh(), kConfirmStoppedBudget);
  Status confirmed = ownership->ConfirmStopped(budget.ctx, session_id);
  // While the stop is unconfirmed the id stays: State then reports that recovery is required, and
  // RetireForStartLocked refuses new starts until StopLocked gets the confirmation.
  if (confirmed) {
    std::lock_guard lock(mu_);
    tunnel_session_id_.clear();
  }
  return Joined(cause, confirmed);
}

Status Manager::StartLocked(const Context& ctx, const EngineProfile& profile) {
  if (auto err = ctx.Err()) return *err;
  if (profile.tun_enabled) return StartTunnelWithID(ctx, profile, std::string());

  std::shared_ptr<Process> exited;
  {
    std::lock_guard lock(mu_);
    if (Status s = RetireForStartLocked(); !s) return s;
    if (proc_) {
      if (Status s = proc_->Stop(ctx); !s) return s;
      ClearCoreLocked();
    }
    // From here until the end of this start, State reports "starting" without waiting.
    starting_ = true;
  }
  // Clears the flag on every return path below. Its destructor locks mu_, so no return may be
  // added at a point where this function still holds mu_ in an outer scope.
  struct ClearStarting {
    Manager* m;
    ~ClearStarting() {
      std::lock_guard lock(m->mu_);
      m->starting_ = false;
    }
  } clear_starting{this};

  Result<std::string> record_text = ReadBuildRecord(options_.engine_dir, profile.engine);
  if (!record_text) return record_text.error();
  Result<BuildRecord> record = DecodeBuildRecord(*record_text);
  // The record must name the engine that was asked for; its hash is then passed on with the
  // executable's path to NewProcess.
  if (!record || record->id != profile.engine) return ErrBinary;
  // The port is chosen before the core binds it, so another program could take it in between.
  // ListenerCheck covers that gap by comparing the listener's owner with the core's PID.
  Result<int> port = platform::net::FreePort();
  if (!port) return port.error();
  Result<Config> config = options_.codec->CompileRuntime(profile, *port);
  if (!config) return config.error();
  Result<std::shared_ptr<Process>> proc =
      NewProcess(record->id, EngineExecutablePath(options_.engine_dir, profile.engine),
                 record->sha256, options_.work_root);
  if (!proc) return proc.error();

  // The core lives on its own context; until this start is over, the end of the request ends
  // it too.
  ScopedContext lifetime_scope = WithCancel(Fresh());
  Context lifetime = lifetime_scope.ctx;
  auto lifetime_cancel = std::make_shared<CancelScope>(std::move(lifetime_scope.cancel));
  auto hook_fired = std::make_shared<std::atomic<bool>>(false);
  uint64_t hook = ctx.OnDone([lifetime_cancel, hook_fired] {
    *hook_fired = true;
    lifetime_cancel->Cancel();
  });
  struct DetachHook {
    const Context& ctx;
    uint64_t id;
    ~DetachHook() { ctx.RemoveOnDone(id); }
  } detach{ctx, hook};

  if (Status s = (*proc)->Start(lifetime, *config); !s) {
    lifetime_cancel->Cancel();
    return s;
  }
  {
    // Recorded before the listener check so that CleanupFailedCore and a later Stop can find the
    // process. A failed Start above returns without recording anything.
    std::lock_guard lock(mu_);
    proc_ = *proc;
    lifetime_ = lifetime_cancel;
    port_ = *port;
    active_profile_ = ProfileDigest(profile);
  }

  if (Status listening = ListenerCheck(ctx, *port, (*proc)->State().PID); !listening) {
    lifetime_cancel->Cancel();
    if (Status stopped = CleanupFailedCore(*proc); !stopped) {
      return Error::Join(listening.error(), stopped.error());
    }
    return listening;
  }

  // From here the core outlives the request. The hook has to go before ~Operation cancels ctx, or
  // that cancel would end the core as well.
  ctx.RemoveOnDone(hook);
  // The request may have ended just before the hook was removed, in which case the core's lifetime
  // is already cancelled and the start must count as failed.
  if (*hook_fired || ctx.Done()) {
    lifetime_cancel->Cancel();
    Error cause = ctx.Err().value_or(CanceledError());
    if (Status stopped = CleanupFailedCore(*proc); !stopped) {
      return Error::Join(cause, stopped.error());
    }
    return cause;
  }
  return OkStatus();
}

// Takes things down in order: the watch, the tunnel or its leftover session, then the core. Each
// field is cleared only after its own step succeeded, so a stop that fails half-way can be
// repeated and goes on with what is still recorded.
Status Manager::StopLocked(const Context& ctx) {
  std::shared_ptr<probe::HealthWatch> watch;
  std::shared_ptr<Process> proc;
  std::shared_ptr<ManagedTunnel> tunnel;
  std::string session_id;
  std::shared_ptr<ManagedTunnelOwnership> ownership;
  {
    std::lock_guard lock(mu_);
    // Closed before the join below: the watch's probe needs the lease this caller holds, so
    // waiting for an open watch could mean waiting for a probe that cannot proceed.
    if (watch_) watch_->Close();
    watch = watch_;
    proc = proc_;
    tunnel = tunnel_;
    session_id = tunnel_session_id_;
    ownership = tunnel_ownership_;
  }
  if (watch) {
    // Joined without mu_, because a probe that is still running may need it.
    if (Status s = watch->Join(ctx); !s) return s;
    std::lock_guard lock(mu_);
    if (watch_ == watch) watch_.reset();
  }
  if (tunnel) {
    if (Status s = tunnel->Close(ctx); !s) return s;
    // Closing the tunnel is not enough when an ownership service is installed. Until it confirms
    // the stop, the tunnel and its id stay recorded.
    if (ownership) {
      if (Status s = ownership->ConfirmStopped(ctx, session_id); !s) return s;
    }
    std::lock_guard lock(mu_);
    tunnel_.reset();
    tunnel_session_id_.clear();
    port_ = 0;
    active_profile_ = {};
  } else if (!session_id.empty() && ownership) {
    if (Status s = ownership->ConfirmStopped(ctx, session_id); !s) return s;
    std::lock_guard lock(mu_);
    tunnel_session_id_.clear();
  }
  if (proc) {
    if (Status s = proc->Stop(ctx); !s) return s;
    std::lock_guard lock(mu_);
    if (proc_ == proc) ClearCoreLocked();
  }
  return OkStatus();
}

Status Manager::HealthRemoteLocked(const Context& ctx, const EngineProfile& profile) {
  if (Status s = probe::CheckHealthPolicy(profile, *options_.codec); !s) return s;
  int port = 0;
  std::shared_ptr<Process> proc;
  Digest active{};
  std::shared_ptr<ManagedTunnel> tunnel;
  {
    std::lock_guard lock(mu_);
    port = port_;
    proc = proc_;
    active = active_profile_;
    tunnel = tunnel_;
  }
  if (tunnel) {
    // Answers only for the profile that was started. Without this check, a caller asking about
    // another profile would get the result of the running one.
    if (ProfileDigest(profile) != active) return Error(kActiveProfileMismatch);
    if (Status s = tunnel->CheckRecoveryOwnership(ctx); !s) return s;
    return tunnel->ProbeProxy(ctx);
  }
  if (port != 0 && proc) {
    ProcessState state = proc->State();
    if (state.Running) {
      if (ProfileDigest(profile) != active) return Error(kActiveProfileMismatch);
      return probe::CheckProxyEgress(ctx, profile, *options_.codec, port, state.PID);
    }
  }
  return Error(kRuntimeNotRunning);
}

Status Manager::Start(const Context& ctx, const EngineProfile& profile) {
  auto op = TakeLease(ctx);
  if (!op) return op.error();
  // A core started this way has only shown that it listens on its port; no egress probe is made
  // and no watch is set up, which Connect does.
  return StartLocked((*op)->ctx(), profile);
}

Status Manager::Connect(const Context& ctx, const EngineProfile& profile) {
  Result<std::string> connected = ConnectWithTunnelID(ctx, profile, std::string());
  if (!connected) return connected.error();
  return OkStatus();
}

Result<std::string> Manager::ConnectWithTunnelID(const Context& ctx, const EngineProfile& profile,
                                                 const std::string& id) {
  if (auto err = ctx.Err()) return *err;
  // Parsed before the lease is taken, so a malformed profile fails at once instead of waiting
  // behind a running operation.
  Result<EngineProfile> snapshot = options_.codec->Parse(profile.encoding);
  if (!snapshot) return snapshot.error();
  auto op = TakeLease(ctx);
  if (!op) return op.error();
  const Context& op_ctx = (*op)->ctx();
  if (Status s = probe::CheckHealthPolicy(*snapshot, *options_.codec); !s) return s.error();
  Status started = id.empty() ? StartLocked(op_ctx, *snapshot)
                              : StartTunnelWithID(op_ctx, *snapshot, id);
  if (!started) return started.error();
  if (snapshot->tun_enabled) {
    std::lock_guard lock(mu_);
    if (tunnel_session_id_.empty()) return Error(kTunSessionIdMissing);
    return tunnel_session_id_;
  }
  // Probes through HealthRemoteLocked because this operation already holds the only lease slot;
  // HealthRemote would wait for that slot.
  Status egress =
      probe::AwaitStartupEgress(op_ctx, kStartupEgressBudget, kStartupEgressInterval,
                                [&](const Context& c) { return HealthRemoteLocked(c, *snapshot); });
  if (!egress) {
    ScopedContext budget = WithTimeout(Fresh(), kCleanupStopBudget);
    return Joined(egress.error(), StopLocked(budget.ctx)).error();
  }
  std::lock_guard lock(mu_);
  EngineProfile watched = *snapshot;
  // The watch outlives this call, so it copies the profile and uses HealthRemote, which takes the
  // lease for each probe. It also keeps a pointer to this manager, which is why the destructor
  // closes and drops the watches first.
  watch_ = std::make_shared<probe::HealthWatch>(
      kWatchInterval, kWatchTtl,
      [this, watched](const Context& c) { return HealthRemote(c, watched); }, *options_.clock);
  return std::string();
}

Status Manager::Restart(const Context& ctx, const EngineProfile& profile) {
  auto op = TakeLease(ctx);
  if (!op) return op.error();
  const Context& op_ctx = (*op)->ctx();
  if (profile.tun_enabled) {
    {
      std::lock_guard lock(mu_);
      if (!tunnel_start_) return Error(kTunNetworkHostUnavailable);
    }
    // The starter, the encoding and the health policy are checked before StopLocked, so a request
    // that cannot work leaves the current session running.
    Result<EngineProfile> snapshot = options_.codec->Parse(profile.encoding);
    if (!snapshot) return snapshot.error();
    if (Status s = probe::CheckHealthPolicy(*snapshot, *options_.codec); !s) return s;
    if (Status s = StopLocked(op_ctx); !s) return s;
    return StartTunnelWithID(op_ctx, *snapshot, std::string());
  }
  if (Status s = StopLocked(op_ctx); !s) return s;
  Duration pause = kRestartFirstPause;
  Status result;
  for (int attempt = 1; attempt <= kRestartAttempts; ++attempt) {
    result = StartLocked(op_ctx, profile);
    if (result) return OkStatus();
    // An ended context stops the retries and is reported instead of the error of the last attempt.
    if (auto err = op_ctx.Err()) return *err;
    if (attempt == kRestartAttempts) break;
    if (Status slept = SleepFor(op_ctx, pause); !slept) return slept;
    pause *= 2;
  }
  return result;
}

Status Manager::Stop(const Context& ctx) {
  // Checked before the running operation is cancelled, so a caller whose context has already ended
  // disturbs nothing.
  if (auto err = ctx.Err()) return *err;
  std::shared_ptr<CancelScope> running;
  {
    std::lock_guard lock(op_mu_);
    running = op_cancel_;
  }
  // Interrupts the current operation so that the wait for the lease is short; otherwise a stop
  // could sit behind a connect that is still probing egress. The shared pointer keeps the scope
  // alive if that operation ends at the same moment.
  if (running) running->Cancel();
  auto op = TakeLease(ctx);
  if (!op) return op.error();
  return StopLocked((*op)->ctx());
}

// Takes mu_ but not the lease, so it can answer while an operation runs. The order decides: a
// tunnel hides everything else, an unconfirmed session comes before "starting", and "starting"
// comes before what is known of the process.
std::string Manager::State() const {
  std::lock_guard lock(mu_);
  if (tunnel_) return OwnedTunnelStateLocked(*tunnel_);
  if (!tunnel_session_id_.empty() && tunnel_ownership_) {
    return std::string(kStateTunRecoveryRequired);
  }
  if (starting_) return std::string(kStateStarting);
  if (!proc_) return std::string(kStateIdle);
  if (proc_->State().Running) return watch_ ? watch_->State() : std::string(kStateRunning);
  return std::string(kStateStopped);
}

Status Manager::HealthRemote(const Context& ctx, const EngineProfile& profile) {
  auto op = TakeLease(ctx);
  if (!op) return op.error();
  return HealthRemoteLocked((*op)->ctx(), profile);
}

Status Manager::Health(const Context& ctx) {
  std::lock_guard lock(mu_);
  return ListenerCheck(ctx, port_, proc_ ? proc_->State().PID : 0);
}

// Holding the lease means no start or stop is half done while the fields are read. An installed
// ownership service alone is enough to refuse, even when nothing is running.
Status Manager::ConfirmProxyRetired(const Context& ctx) {
  auto op = TakeLease(ctx);
  if (!op) return op.error();
  std::lock_guard lock(mu_);
  if (auto err = (*op)->ctx().Err()) return *err;
  if (proc_ || watch_ || port_ != 0 || !IsZero(active_profile_) || tunnel_ ||
      !tunnel_session_id_.empty() || tunnel_ownership_) {
    return Error(kProxyRetirementUnconfirmed);
  }
  return OkStatus();
}

std::string Manager::OwnedTunnelStateLocked(const ManagedTunnel& tunnel) const {
  std::string state = TunnelState(tunnel);
  // A stopped tunnel that is still recorded has not been through a confirmed StopLocked, so with
  // an ownership service it is reported as needing recovery.
  if (state == "tun_stopped" && tunnel_ownership_) return std::string(kStateTunRecoveryRequired);
  return state;
}

std::string Manager::TunnelSessionID() const {
  std::lock_guard lock(mu_);
  if (!tunnel_ && !tunnel_ownership_) return std::string();
  return tunnel_session_id_;
}

Status Manager::InstallTunnelStarter(const std::function<void()>& install) {
  // Does not wait: a starter cannot be installed while an operation runs.
  if (!operations_.TryAcquire()) return Error(kTunStarterBusy);
  struct Release {
    OneSlotLease& lease;
    ~Release() { lease.Release(); }
  } release{operations_};
  std::lock_guard lock(mu_);
  // A starter of either kind can be installed once, before any core or tunnel is recorded. This
  // also keeps the managed and the owned starter from being set together.
  if (tunnel_start_ || owned_tunnel_start_ || tunnel_ || !tunnel_session_id_.empty() || proc_) {
    return Error(kTunStarterAlreadyConfigured);
  }
  // Runs with mu_ held, so the callback may only assign fields and must not lock mu_ again.
  install();
  return OkStatus();
}

Status Manager::ConfigureManagedTunnel(ManagedTunnelStarter starter) {
  if (!starter) return Error(kTunStarterMissing);
  return InstallTunnelStarter([&] { tunnel_start_ = std::move(starter); });
}

Status Manager::ConfigureExperimentalOwnedTunnel(
    ExperimentalOwnedTunnelConfiguration configuration) {
  if (!configuration.Enabled || !configuration.Start || !configuration.Ownership) {
    return Error(kOwnedTunConfigurationNotAdmitted);
  }
  return InstallTunnelStarter([&] {
    owned_tunnel_start_ = std::move(configuration.Start);
    tunnel_ownership_ = std::move(configuration.Ownership);
  });
}

Result<std::string> Manager::ConnectTunnel(const Context& ctx, const EngineProfile& profile) {
  if (!profile.tun_enabled) return Error(kTunProfileRequired);
  return ConnectWithTunnelID(ctx, profile, std::string());
}

Status Manager::ConnectOwnedTunnel(const Context& ctx, const EngineProfile& profile,
                                   const std::string& session_id) {
  if (!validProxyOwner(session_id) || !profile.tun_enabled) {
    return Error(kOwnedTunRequestInvalid);
  }
  Result<std::string> connected = ConnectWithTunnelID(ctx, profile, session_id);
  if (!connected) return connected.error();
  return OkStatus();
}

Status Manager::StopTunnelSession(const Context& ctx, const std::string& session_id) {
  if (session_id.empty()) return Error(kTunSessionIdMissing);
  auto op = TakeLease(ctx);
  if (!op) return op.error();
  {
    std::lock_guard lock(mu_);
    // Compared under the lease, so the session cannot be replaced between this check and the stop.
    // Unlike Stop, this call does not interrupt a running operation.
    if (session_id != tunnel_session_id_ || (!tunnel_ && !tunnel_ownership_)) {
      return Error(kTunSessionMismatch);
    }
  }
  return StopLocked((*op)->ctx());
}

std::optional<std::string> Manager::ActiveTunnelState(const Context& ctx) {
  std::shared_ptr<ManagedTunnel> tunnel;
  bool owned = false;
  bool recorded = false;
  {
    std::lock_guard lock(mu_);
    tunnel = tunnel_;
    owned = tunnel_ownership_ != nullptr;
    recorded = !tunnel_session_id_.empty();
  }
  // Without a tunnel the answer needs no lease: either an owned session awaits recovery, or there
  // is no tunnel to report.
  if (!tunnel) {
    if (owned && recorded) return std::string(kStateTunRecoveryRequired);
    return std::nullopt;
  }
  // A long teardown is reported at once, without waiting for the stop that runs it.
  if (std::string state = TunnelState(*tunnel); state == "tun_stopping") return state;
  auto op = TakeLease(ctx);
  if (!op) return std::string(kTunStateUnknown);
  std::string state;
  {
    std::lock_guard lock(mu_);
    // Read again, because the tunnel seen before the wait for the lease may have been stopped or
    // replaced since.
    tunnel = tunnel_;
    if (!tunnel) return std::nullopt;
    state = OwnedTunnelStateLocked(*tunnel);
  }
  if (state == "tun_proxy_ready" || state == "tun_degraded") {
    if (Status s = tunnel->CheckRecoveryOwnership((*op)->ctx()); !s) {
      return std::string(kTunStateUnknown);
    }
    std::lock_guard lock(mu_);
    // The ownership check can take time, so the state is read once more rather than reported from
    // before it.
    state = OwnedTunnelStateLocked(*tunnel);
  }
  return state;
}

Status Manager::CheckActiveRecovery(const Context& ctx, const EngineProfile& profile) {
  auto op = TakeLease(ctx);
  if (!op) return op.error();
  std::shared_ptr<ManagedTunnel> tunnel;
  Digest active{};
  {
    std::lock_guard lock(mu_);
    tunnel = tunnel_;
    active = active_profile_;
  }
  if (!tunnel) return Error(kTunNetworkHostUnavailable);
  if (ProfileDigest(profile) != active) return Error(kActiveProfileMismatch);
  return tunnel->CheckRecoveryOwnership((*op)->ctx());
}

Status Manager::CheckOwnedTunnelHealth(const Context& ctx, const std::string& session_id) {
  if (!validProxyOwner(session_id)) return Error(kOwnedTunHealthUnconfirmed);
  auto op = TakeLease(ctx);
  if (!op) return op.error();
  const Context& op_ctx = (*op)->ctx();
  std::shared_ptr<ManagedTunnel> tunnel;
  std::string recorded;
  bool owned = false;
  {
    std::lock_guard lock(mu_);
    tunnel = tunnel_;
    recorded = tunnel_session_id_;
    owned = tunnel_ownership_ != nullptr;
  }
  // The cast gives null both for a missing tunnel and for one that cannot check system health, so
  // the test below also covers the dereferences that follow.
  auto* system = dynamic_cast<SystemHealthProbe*>(tunnel.get());
  if (system == nullptr || session_id != recorded || !owned) {
    return Error(kOwnedTunHealthUnconfirmed);
  }
  if (std::string state = TunnelState(*tunnel);
      state != "tun_proxy_ready" && state != "tun_degraded") {
    return Error(kOwnedTunHealthUnconfirmed);
  }
  if (Status s = tunnel->CheckRecoveryOwnership(op_ctx); !s) return s;
  if (Status s = system->CheckSystemHealth(op_ctx); !s) return s;
  if (auto err = op_ctx.Err()) return *err;
  // Ownership is checked on both sides of the health check, so a good result counts only if the
  // tunnel was still owned when that check ended.
  return tunnel->CheckRecoveryOwnership(op_ctx);
}

}  // namespace vantora::engine
