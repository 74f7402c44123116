/*
 * Takes a profile through the ordered stages of a managed start and returns a supervised tunnel
 * session or an error. The stages up to the adapter intent check, compile and load; the intent is
 * journaled before the engine may create its adapter, and from then on a failure is unwound
 * through the same teardown functions that a running session uses. Those functions work on a
 * shared StartState, which is filled in as the stages pass and outlives the start. Proxy health is
 * proved before the routes move traffic into the tunnel, and again together with the data plane
 * afterwards.
 */
#include "client/runtime/managedtun/pipeline.h"

#include <atomic>
#include <mutex>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/managedtun/health.h"
#include "client/runtime/managedtun/shared.h"
#include "client/runtime/managedtun/startup_error.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/recovery/gate.h"
#include "client/runtime/networkhost/session/live_check.h"
#include "client/runtime/profile/compile/managed.h"
#include "client/runtime/profile/parse.h"

namespace vantora::managedtun {
namespace {

namespace recovery = networkhost::recovery;
namespace session = networkhost::session;
namespace inventory = networkhost::inventory;

// What the teardown and health functions of a start share with the pipeline, and later with the
// session: the hooks, the names and the resources as the start made them.
struct StartState {
  ManagedDependencies deps;
  profile::Profile profile;
  int64_t port = 0;
  std::string device;
  std::filesystem::path journal_path;
  // Shared between the recovery gate, the teardown functions and the live check, which takes a
  // plain pointer and relies on this state to keep the journal alive.
  std::shared_ptr<recovery::RecoveryJournal> journal;
  std::shared_ptr<ManagedProcess> engine;
  std::shared_ptr<CancelScope> engine_life;
  // Set before the engine is loaded; the later probes dereference it without a check.
  std::optional<managedProbeTarget> target;
  int64_t tunnel_index = 0;
  std::string tunnel_id;

  // Guards intent and leased, which change after the teardown functions have been built and passed
  // to hooks. Read them through the accessors, which return copies so that no lock is held during
  // slow calls.
  mutable std::mutex mu;
  recovery::AdapterIntent intent;
  std::shared_ptr<session::LeasedSession> leased;

  recovery::AdapterIntent Intent() const {
    std::lock_guard lock(mu);
    return intent;
  }
  std::shared_ptr<session::LeasedSession> Leased() const {
    std::lock_guard lock(mu);
    return leased;
  }
  // Zero as long as no engine has been loaded.
  platform::ProcessId Owner() const { return engine ? engine->HealthListenerOwner() : 0; }
};

// The route journal says nothing is left: a read error as it is, a record recovery_pending.
Status RouteJournalEmpty(const recovery::RecoveryJournal& journal) {
  Result<std::optional<recovery::RecoveryRecord>> record = journal.Load();
  if (!record) return record.error();
  if (record->has_value()) return journal::ErrRecoveryPending;
  return OkStatus();
}

// The teardown functions of a start, over the shared state.
void FillTeardown(const std::shared_ptr<StartState>& state, TunnelResources& resources) {
  // Before the routes stage has stored its session there is nothing to close, but a record left in
  // the journal still counts as a failure, so that leftover routes are not reported as closed.
  resources.closeRoutes = [state](const Context& ctx) {
    if (std::shared_ptr<session::LeasedSession> leased = state->Leased()) {
      return leased->Close(ctx);
    }
    networkhost::routes::TransactionResult result;
    result.error = RouteJournalEmpty(*state->journal);
    if (result.error) result.report.Phase = "closed";
    return result;
  };
  resources.stopEngine = [state](const Context& ctx) -> Status {
    // The engine's context ends first, so it is cancelled even when Stop then fails.
    state->engine_life->Cancel();
    if (!state->engine) return OkStatus();
    return state->engine->Stop(ctx);
  };
  resources.engineRunning = [state] { return state->engine && state->engine->State().Running; };
  // The link has to disappear by name first. An intent of schema 2 also carries the interface's
  // identity, which must be gone too; for other schemas the name is all there is to check.
  resources.adapterGone = [state](const Context& ctx) -> Status {
    if (Status gone = state->deps.wait(ctx, state->device, false, nullptr); !gone) return gone;
    const recovery::AdapterIntent intent = state->Intent();
    if (intent.schema != 2) return OkStatus();
    return state->deps.identityGone(ctx, intent.interface_id);
  };
  // The intent goes last: while the route journal holds a record, or cannot be read, the intent
  // stays so that recovery still knows the adapter.
  resources.clearIntent = [state]() -> Status {
    if (Status empty = RouteJournalEmpty(*state->journal); !empty) return empty;
    return recovery::clearAdapterIntent(state->journal_path, state->Intent());
  };
}

}  // namespace

// Five random bytes give ten hex digits, so a name has 13 characters and stays within the 15 that
// Linux allows for an interface.
Result<std::string> NewManagedDeviceName() {
  Result<std::string> hex = ids::RandomHex(5);
  if (!hex) return hex.error();
  return "VNL" + *hex;
}

// Both hooks are optional, and a missing one counts as passed.
Status managedNetworkSafe(const Context& ctx, const ManagedDependencies& deps) {
  if (deps.competing) {
    if (Status s = deps.competing(ctx); !s) return s;
  }
  if (deps.ipv6Safety) return deps.ipv6Safety(ctx);
  return OkStatus();
}

// The network is checked on both sides of the health request, so a competing change that appears
// while the request runs still fails the check.
Status managedGuardedHealth(const Context& ctx, const profile::Profile& profile, int64_t port,
                            platform::ProcessId owner, const ManagedDependencies& deps) {
  if (Status s = managedNetworkSafe(ctx, deps); !s) return s;
  if (Status s = deps.health(ctx, profile, port, owner); !s) return s;
  return managedNetworkSafe(ctx, deps);
}

// There are three outcomes: a session with an OK status, an error without a session, and an error
// with a session. The last means that cleanup did not finish, and the caller has to close that
// session again.
ManagedStart startManagedProfile(const Context& ctx, const profile::Profile& input,
                                 const netaddr::Address& endpoint, int64_t port,
                                 const std::filesystem::path& engines,
                                 const std::filesystem::path& work_root,
                                 const std::filesystem::path& journal_path,
                                 const ManagedDependencies& deps) {
  std::string_view stage;
  // The stage is set before its work begins, so an error names the step that failed. Keep each
  // call ahead of the code it describes.
  auto enter = [&](std::string_view next) {
    stage = next;
    if (deps.stageEntered) deps.stageEntered(next);
  };
  // Turns true once the adapter intent is on disk. A refusal before that, such as an occupied
  // subnet, comes back as the bare error unless it is an expired deadline.
  bool owns_startup = false;
  // The reporting rule: an owned start, or a deadline expiry, carries its stage.
  auto fail = [&](const Error& error) -> ManagedStart {
    if (owns_startup || error.Is(kContextDeadlineExceeded)) {
      return {nullptr, wrapManagedStartupError(stage, error)};
    }
    return {nullptr, error};
  };

  enter(kStageProfileSnapshot);
  if (Status live = ctx.Check(); !live) return fail(live.error());
  ScopedContext start_scope = WithTimeout(ctx, kManagedStartBudget);
  const Context& start = start_scope.ctx;

  auto state = std::make_shared<StartState>();
  state->deps = deps;
  state->port = port;
  state->journal_path = journal_path;
  {
    // The round trip through text gives the start a profile of its own and refuses one that the
    // parser would not accept. The text can hold credentials and is wiped before the result is
    // checked.
    Result<std::string> encoded = profile::EncodeProfile(input);
    if (!encoded) return fail(encoded.error());
    Result<profile::Profile> parsed = profile::Parse(*encoded);
    WipeText(*encoded);
    if (!parsed) return fail(parsed.error());
    state->profile = std::move(*parsed);
  }
  const profile::Profile& profile = state->profile;
  Result<std::string> device = NewManagedDeviceName();
  if (!device) return fail(device.error());
  state->device = *device;
  const netaddr::Prefix prefix =
      *netaddr::Prefix::Parse(kManagedTunPrefix, {.allow_host_bits = true});

  // The configuration's payload is wiped when the start returns, whatever the outcome.
  engine::Config config;
  // Declared after config and therefore destroyed before it, which keeps the reference valid while
  // the payload is wiped.
  struct WipeConfig {
    engine::Config& config;
    ~WipeConfig() { WipeText(config.Payload); }
  } wipe_config{config};

  enter(kStageCompileConfig);
  {
    // The preset error stands for an unknown engine, and for Nimbar when the table lacks either of
    // its two hooks.
    Result<engine::Config> compiled = Error(engine::kEngineUnavailable);
    if (profile.Engine == profile::kEngineMihomo) {
      compiled = profile::CompileManagedMihomoTun(profile, port, state->device, prefix, endpoint);
    } else if (profile.Engine == profile::kEngineSingBox) {
      compiled = profile::CompileManagedSingBoxTun(profile, port, state->device, prefix, endpoint);
    } else if (profile.Engine == profile::kEngineNimbar && deps.compile && deps.processConfig) {
      compiled = deps.compile(profile, port, state->device, prefix, endpoint);
    }
    if (!compiled) return fail(compiled.error());
    config = std::move(*compiled);
  }
  if (deps.prepareConfig) {
    enter(kStagePrepareConfig);
    Result<engine::Config> prepared = deps.prepareConfig(config);
    // The hook returns a new configuration, so the old payload is wiped whether or not it
    // succeeded.
    WipeText(config.Payload);
    if (!prepared) return fail(prepared.error());
    config = std::move(*prepared);
  }
  // A profile without routing settings passes like one that sends everything through the proxy.
  if (profile.Routing && profile.Routing->Mode != profile::kRoutingAllProxy) {
    return fail(Error(kManagedTunSplitRoutingUnavailable));
  }

  enter(kStageHealthPolicy);
  if (Status policy = managedHealthPolicy(profile); !policy) return fail(policy.error());

  enter(kStagePreflight);
  if (Status ready = deps.ready(); !ready) {
    // The code stays at the front of the text and the original error is kept as the cause, so
    // callers can match on either.
    return fail(Error::WithCause(std::string(kNetworkPreflightFailed),
                                 std::string(kNetworkPreflightFailed) + ": " + ready.error().Text(),
                                 ready.error()));
  }

  enter(kStageNetworkPreflight);
  if (Status safe = managedNetworkSafe(start, deps); !safe) return fail(safe.error());
  // Asked for here although the probe runs much later: without these hooks the start would fail
  // only after the routes had been changed.
  if (!deps.resolveHealth || !deps.dataPlane) return fail(Error(kManagedDataPlaneUnavailable));

  enter(kStageResolveHealth);
  {
    // Resolved before the tunnel's routes exist, and kept for the probes of the start and of the
    // running session.
    Result<managedProbeTarget> target = deps.resolveHealth(start, profile, endpoint);
    if (!target) return fail(target.error());
    state->target = std::move(*target);
  }

  enter(kStageRouteGate);
  {
    Result<std::unique_ptr<recovery::RecoveryJournal>> journal =
        recovery::RecoveryJournal::New(journal_path);
    if (!journal) return fail(journal.error());
    state->journal = std::move(*journal);
    Result<recovery::RecoveryGate> gate = recovery::RecoveryGate::New(state->journal);
    if (!gate) return fail(gate.error());
    if (Status allowed = gate->Allow(start); !allowed) return fail(allowed.error());
  }

  enter(kStageAddressAvailable);
  if (Status free = deps.addressAvailable(state->device, prefix); !free) {
    return fail(free.error());
  }

  enter(kStageLoadEngine);
  {
    // The first hook that is set wins, from the most specific to the plainest. This step loads the
    // engine without starting it.
    ProcessResult loaded = Error(engine::kEngineUnavailable);
    if (deps.processConfig) {
      loaded = deps.processConfig(engines, work_root, config);
    } else if (deps.processFor) {
      loaded = deps.processFor(engines, work_root, profile.Engine);
    } else if (deps.process) {
      loaded = deps.process(engines, work_root);
    }
    if (!loaded) return fail(loaded.error());
    state->engine = std::move(*loaded);
  }

  enter(kStageAdapterIntent);
  {
    // Must precede the engine's start: if the process dies after the adapter appears, the journal
    // already holds the device name for recovery.
    Result<recovery::AdapterIntent> intent =
        recovery::beginAdapterIntent(journal_path, state->device);
    if (!intent) return fail(intent.error());
    state->intent = std::move(*intent);
  }
  owns_startup = true;

  // The engine lives on a context of its own; until the start is over, the end of the start
  // context ends it too.
  ScopedContext engine_scope = WithCancel(Context::Background(ctx.clock()));
  const Context engine_life = engine_scope.ctx;
  // The cancel handle moves into the shared state, where stopEngine finds it long after this
  // function has returned.
  state->engine_life = std::make_shared<CancelScope>(std::move(engine_scope.cancel));
  auto link_fired = std::make_shared<std::atomic<bool>>(false);
  // The flag records that the callback ran, which removing the link afterwards could not tell.
  const uint64_t link = start.OnDone([life = state->engine_life, link_fired] {
    *link_fired = true;
    life->Cancel();
  });
  bool link_removed = false;
  // True when the link was removed before it fired and the start is still live.
  auto stop_cancellation = [&]() -> bool {
    // Several paths call this, and the link is removed once. It must be gone before a session is
    // handed out, or the end of the start context would stop a healthy engine.
    if (!link_removed) {
      start.RemoveOnDone(link);
      link_removed = true;
    }
    return !*link_fired && !start.Done();
  };

  TunnelResources resources;
  FillTeardown(state, resources);

  // Cleanup runs on a fresh context, because the start's may be the very thing that expired. No
  // stage is entered here, so the error keeps the stage at which the start stopped.
  auto unwind = [&](const Error& first) -> ManagedStart {
    std::shared_ptr<TunnelSession> attempt = networkhost::managed::failedStartupTunnel(first,
                                                                                       resources);
    Status cleaned = attempt->Close(Context::Background(ctx.clock()));
    (void)stop_cancellation();
    if (cleaned) return fail(first);
    // The journals that were not cleared stay for recovery; the session lets the owner retry.
    const Error joined = Error::Join(first, cleaned.error());
    // The teardown functions are used a second time for the returned session, so they must stay
    // fit to be called again after a failed attempt.
    ManagedStart out = fail(joined);
    out.session = networkhost::managed::failedStartupTunnel(joined, resources);
    return out;
  };

  auto run = [&]() -> Status {
    if (deps.beforeEngine) {
      enter(kStageStartupFilter);
      if (Status s = deps.beforeEngine(start, resources); !s) return s;
    }

    enter(kStageEngineStart);
    // Started on its own context and not on the start's, whose budget would otherwise limit the
    // life of the engine.
    if (Status s = state->engine->Start(engine_life, config); !s) return s;

    enter(kStageAdapterWait);
    if (Status s = deps.wait(start, state->device, true, nullptr); !s) return s;

    enter(kStageInterfaceSnapshot);
    {
      Result<std::vector<inventory::InterfaceSnapshot>> rows = deps.interfaces(start);
      if (!rows) return rows.error();
      const inventory::InterfaceSnapshot* tunnel = nullptr;
      // The loop goes on after a match, because two interfaces with the same alias leave it
      // unclear which one is the tunnel; that is refused rather than guessed.
      for (const inventory::InterfaceSnapshot& row : *rows) {
        if (row.Alias != state->device) continue;
        if (tunnel != nullptr) return inventory::ErrInterfaceIdentityUnavailable;
        tunnel = &row;
      }
      if (tunnel == nullptr) return inventory::ErrInterfaceIdentityUnavailable;

      enter(kStageAdapterCheckpoint);
      // From here on the journal knows the interface itself and not just its name. The lock is
      // taken afterwards, so it is not held while the journal is written.
      Result<recovery::AdapterIntent> checkpointed =
          recovery::checkpointAdapterIntent(start, journal_path, state->Intent(), *tunnel);
      if (!checkpointed) return checkpointed.error();
      std::lock_guard lock(state->mu);
      state->intent = std::move(*checkpointed);
      state->tunnel_index = tunnel->Index;
      state->tunnel_id = tunnel->ID;
    }

    enter(kStageProxyHealthInitial);
    // Goes through the engine's local port while the host's routes are still untouched, so an
    // engine that cannot reach its server fails before it can cut off traffic. The owner is read
    // anew for each attempt.
    if (Status s = waitManagedStartupHealth(
            start,
            [&](const Context& c) { return deps.health(c, profile, port, state->Owner()); },
            [&] { return state->engine->State().Running; });
        !s) {
      return s;
    }

    enter(kStageNetworkBeforeRoutes);
    // Asked again because the engine start and the health wait may have taken long enough for
    // another tunnel to appear.
    if (Status s = managedNetworkSafe(start, deps); !s) return s;

    enter(kStageRoutesApply);
    {
      session::LeasedProfileStart routes =
          deps.routes(start, state->journal.get(), endpoint, prefix, state->tunnel_index,
                      state->tunnel_id, deps.interfaces);
      if (!routes.error) return routes.error;
      // Success without a session would leave routes that nobody can close, so it counts as a
      // failure.
      if (!routes.session) return Error(journal::kRecoveryInvalid);
      std::lock_guard lock(state->mu);
      // Once this is stored, closeRoutes closes the session instead of merely reading the journal.
      state->leased = std::move(routes.session);
    }

    if (deps.afterRoutes) {
      enter(kStageFilterPromote);
      if (Status s = deps.afterRoutes(start, *state->journal, state->Intent(), resources); !s) {
        return s;
      }
    }

    enter(kStageProxyHealthGuarded);
    if (Status s = managedGuardedHealth(start, profile, port, state->Owner(), deps); !s) return s;

    enter(kStageDataplaneInitial);
    // The proxy check uses the local port; this one tests the path through the tunnel interface,
    // identified by its index and id.
    if (Status s = deps.dataPlane(start, *state->target, state->tunnel_index, state->tunnel_id);
        !s) {
      return s;
    }

    enter(kStageNetworkAfterRoutes);
    if (Status s = managedNetworkSafe(start, deps); !s) return s;

    enter(kStageRecoveryLive);
    // Takes the intent and the route session as they are now, so it has to follow both the
    // checkpoint and the routes stage.
    session::LiveRecoveryCheck live =
        session::liveRecoveryCheck(state->journal.get(), state->Intent(), state->Leased());
    // The check reads the journal through the shared state, which keeps it.
    resources.checkRecovery = [live, state](const Context& c) { return live(c); };
    if (Status s = resources.checkRecovery(start); !s) return s;

    if (deps.bindResources) {
      enter(kStageResourcesBind);
      Result<TunnelResources> bound =
          deps.bindResources(*state->journal, state->Intent(), resources);
      if (!bound) return bound.error();
      // The whole set is replaced, so a later failure unwinds through the bound functions, and the
      // fields set below land on the bound set.
      resources = std::move(*bound);
    }

    enter(kStageStartupCancelCheck);
    // The last point at which the end of the start stops the engine directly. If the callback ran
    // but the context reports no error, a plain cancellation is returned.
    if (!stop_cancellation()) return start.Err().value_or(CanceledError());

    std::shared_ptr<session::LeasedSession> leased = state->Leased();
    resources.routesDone = leased->Done();
    resources.routesErr = [leased] { return leased->Err(); };
    // Captures the shared state and none of the locals, since the session calls it after this
    // function has returned. The network check runs before, between and after the two probes.
    resources.health = [state](const Context& c) -> Status {
      if (Status s = managedGuardedHealth(c, state->profile, state->port, state->Owner(),
                                          state->deps);
          !s) {
        return s;
      }
      if (Status s = state->deps.dataPlane(c, *state->target, state->tunnel_index,
                                           state->tunnel_id);
          !s) {
        return s;
      }
      return managedNetworkSafe(c, state->deps);
    };
    // Counts the checks just passed as the first confirmation; activating DNS below sets it anew
    // after its own health run.
    resources.healthConfirmed = ctx.clock().Now();

    // The cancel link is already gone, so an expired start no longer stops the engine by itself.
    // The final check of the context catches that case and leaves the stopping to unwind.
    if (deps.activateDNS) {
      enter(kStageDNSActivate);
      if (Status s = deps.activateDNS(start, *state->journal, state->Intent(), resources); !s) {
        return s;
      }
      enter(kStageDNSRecoveryCheck);
      if (Status s = resources.checkRecovery(start); !s) return s;
      enter(kStageSystemHealth);
      if (Status s = resources.health(start); !s) return s;
      resources.healthConfirmed = ctx.clock().Now();
      enter(kStageDNSContext);
      if (Status s = start.Check(); !s) return s;
    }
    return OkStatus();
  };

  Status result = run();
  // Errors after the intent was written all leave through here, so a new step in run needs no
  // cleanup of its own as long as the teardown functions cover it.
  if (!result) return unwind(result.error());
  (void)stop_cancellation();
  return {networkhost::managed::superviseTunnel(std::move(resources), ctx.clock()), OkStatus()};
}

}  // namespace vantora::managedtun
