// The reconnect ladder of a live session, the direct fallback after it, the background retry of
// a degraded session, and the restart of a replacement engine inside the session.
#include <algorithm>
#include <utility>

#include "client/runtime/internal/json/strict.h"
#include "client/runtime/vuru/session/monitor.h"
#include "client/runtime/vuru/session/session_util.h"

namespace vantora::vuru {
namespace {

using detail::Wipe;

// A configuration a reconnect hook returned is used only when it is a whole JSON document.
bool UsableConfig(const Result<std::string>& config, const Context& ctx) {
  // The context is asked again after the hook returns, so a well-formed document that arrives once
  // the deadline has passed is refused too. The result itself is tested first, because the later
  // terms read its value.
  return config && !ctx.Done() && !config->empty() && json::CheckStrict(*config).has_value();
}

}  // namespace

// Returns an engine that already passed a health round, or null; after a null the status says
// where the session stands.
std::shared_ptr<VuruVPNEngine> SessionMonitor::Reconnect(const Context& life,
                                                         const std::string& config) {
  if (!core_.options.protection) return nullptr;
  bool degraded = false;
  {
    std::lock_guard lock(mu_);
    state_.power_pending = false;
    // Read before either path runs, since both overwrite the state with "reconnecting" and the
    // choice would be lost.
    degraded = state_.status.state == kStateDegraded;
  }
  return degraded ? BackgroundRetry(life, config) : Ladder(life, config);
}

std::shared_ptr<VuruVPNEngine> SessionMonitor::Ladder(const Context& life,
                                                      const std::string& config) {
  // One deadline spans all the tries, their waits and the stops between them. Zero or a negative
  // option means 60 s.
  const Duration budget = core_.options.soft_recovery_timeout > Duration::zero()
                              ? core_.options.soft_recovery_timeout
                              : std::chrono::seconds(60);
  ScopedContext ladder = WithTimeout(life, budget);
  for (int attempt = 1; attempt <= core_.options.reconnect_attempts; ++attempt) {
    // Leaving the loop early is no return: a spent budget goes on to the same strict or direct
    // outcome as a spent number of tries.
    if (ladder.ctx.Done() || !WaitPowerAwake(ladder.ctx)) break;
    bool with_engine = false;
    {
      std::lock_guard lock(mu_);
      state_.status.state = kStateReconnecting;
      state_.status.healthy = false;
      state_.status.checked_at.reset();
      core_.SetErrorLocked("vuru_reconnect_retry");
      state_.status.reconnect_attempt = attempt;
      with_engine = state_.engine != nullptr;
    }
    if (life.Done()) break;
    // The old engine is stopped before the wait, so a replacement is never built while the
    // recorded one is unconfirmed. An engine that failed in the previous try is caught here as
    // well.
    if (with_engine &&
        !core_.CleanupEngine(kStateReconnecting, "vuru_reconnect_retry", /*retain_life=*/true)) {
      // The engine stays recorded; the next try stops it again.
      if (!RetryWait(ladder.ctx, attempt - 1, kRetryDelay)) break;
      // A failed stop uses up the try without a restart.
      continue;
    }
    if (!RetryWait(ladder.ctx, attempt - 1, kRetryDelay)) break;
    // Nested in the ladder's deadline, so a try gets the shorter of 30 s and what is left: with a
    // 60 s budget, a try beginning at 40 s has 20 s.
    ScopedContext restart = WithTimeout(ladder.ctx, kRestartBudget);
    Restarted restarted = RestartProtected(restart.ctx, config);
    if (!restarted.error && restarted.engine && !life.Done()) return restarted.engine;
  }

  bool strict = false;
  bool with_engine = false;
  {
    std::lock_guard lock(mu_);
    // Asked only now, because the strict setting can change while the ladder climbs; the mode in
    // force at its end decides whether traffic may go direct.
    strict = core_.StrictModeForLifecycleLocked();
    with_engine = state_.engine != nullptr;
  }
  if (strict) {
    // The kill switch holds; the monitor climbs a new ladder after its recovery wait.
    if (with_engine) {
      IgnoreError(core_.CleanupEngine(kStateFailed, "vuru_reconnect_exhausted",
                                      /*retain_life=*/true));  // its outcome is in the status
    } else {
      std::lock_guard lock(mu_);
      state_.status.state = kStateFailed;
      core_.SetErrorLocked("vuru_reconnect_exhausted");
      state_.status.healthy = false;
      state_.status.checked_at.reset();
    }
    return nullptr;
  }
  // An engine that could not be stopped keeps the protection in place: this returns before the
  // release.
  if (with_engine &&
      !core_.CleanupEngine(kStateDegraded, "vuru_fallback_direct", /*retain_life=*/true)) {
    return nullptr;
  }
  bool verified = false;
  {
    std::lock_guard lock(mu_);
    // Covers the case without an engine too, where only an earlier cleanup can have set the flag.
    // RestartProtected clears it when it records a new engine.
    verified = state_.status.cleanup_verified;
  }
  if (verified) ReleaseToDirect(life, /*background=*/false);
  return nullptr;
}

// One try per call. The direct fallback released the protection, so it is armed again before an
// engine starts, and released again when the try fails and its cleanup is confirmed.
std::shared_ptr<VuruVPNEngine> SessionMonitor::BackgroundRetry(const Context& life,
                                                               const std::string& config) {
  if (!WaitPowerAwake(life)) return nullptr;
  VuruVPNProtection& protection = *core_.options.protection;
  {
    std::lock_guard lock(mu_);
    state_.status.state = kStateReconnecting;
    state_.status.healthy = false;
    state_.status.checked_at.reset();
    core_.SetErrorLocked("vuru_reconnect_retry");
    // Background retries go on without end; the attempt shown never passes the ladder's length.
    state_.status.reconnect_attempt =
        std::min(state_.degraded_attempts + 1, std::max(core_.options.reconnect_attempts, 1));
  }
  // Arming has its own 10 s, so a slow arm takes nothing from the 30 s of the restart below.
  ScopedContext arm = WithTimeout(life, kRetryArmBudget);
  vantora::Status armed = protection.Arm(arm.ctx);
  {
    std::lock_guard lock(mu_);
    const bool active = protection.Active();
    // A successful Arm is not enough where protection is required: the guard must also report
    // itself active. Otherwise no engine is started.
    if (!armed || (core_.ProtectionRequiredLocked() && !active)) {
      state_.status.state = kStateRecoveryRequired;
      core_.SetErrorLocked("vuru_protection_unconfirmed");
      state_.status.protection_active = active;
      state_.status.cleanup_verified = false;
      state_.status.fallback_direct = false;
      ++state_.degraded_attempts;
      return nullptr;
    }
  }
  ScopedContext restart = WithTimeout(life, kRestartBudget);
  Restarted restarted = RestartProtected(restart.ctx, config);
  if (!restarted.error && restarted.engine && !life.Done()) {
    std::lock_guard lock(mu_);
    state_.degraded_attempts = 0;
    return restarted.engine;
  }
  bool with_engine = false;
  bool verified = false;
  {
    std::lock_guard lock(mu_);
    with_engine = state_.engine != nullptr;
    verified = state_.status.cleanup_verified;
  }
  // A restart can fail before it records an engine, for instance when a hook refuses; then there
  // is nothing to stop and the flag of the last cleanup counts.
  const bool cleaned =
      with_engine
          ? core_.CleanupEngine(kStateDegraded, "vuru_fallback_direct", /*retain_life=*/true)
                .has_value()
          : verified;
  if (!cleaned) {
    std::lock_guard lock(mu_);
    state_.status.state = kStateRecoveryRequired;
    core_.SetErrorLocked("vuru_cleanup_unconfirmed");
    state_.status.cleanup_verified = false;
    state_.status.fallback_direct = false;
    ++state_.degraded_attempts;
    return nullptr;
  }
  ReleaseToDirect(life, /*background=*/true);
  return nullptr;
}

// Callers come here only after the engine's cleanup is confirmed. Release can block, so it runs
// before the lock is taken.
void SessionMonitor::ReleaseToDirect(const Context& life, bool background) {
  VuruVPNProtection& protection = *core_.options.protection;
  vantora::Status released = protection.Release(life);
  std::lock_guard lock(mu_);
  const bool active = protection.Active();
  state_.status.healthy = false;
  // Not reconnecting any more: no try is under way.
  state_.status.reconnect_attempt = 0;
  // Counts failed background tries whether or not the release succeeds. The ladder's fallback
  // instead resets the count below, so the first background retry shows attempt 1.
  if (background) ++state_.degraded_attempts;
  // A release that reports success is still checked against the protection's own state; direct
  // traffic is announced only when neither an active guard nor pending state remains.
  if (!released || active || protection.Pending()) {
    state_.status.state = kStateRecoveryRequired;
    core_.SetErrorLocked("vuru_protection_release_unconfirmed");
    state_.status.protection_active = active;
    state_.status.cleanup_verified = false;
    state_.status.fallback_direct = false;
    return;
  }
  state_.status.state = kStateDegraded;
  core_.SetErrorLocked("vuru_fallback_direct");
  state_.status.cleanup_verified = true;
  state_.status.protection_active = false;
  state_.status.fallback_direct = true;
  if (!background) state_.degraded_attempts = 0;
}

// Refreshes first, then prepares from the refreshed text. Works on a copy, as the monitor needs
// `config` unchanged for later tries; the caller wipes the result.
Result<std::string> SessionMonitor::ReconnectConfig(const Context& ctx, const std::string& config) {
  std::string current = config;
  if (core_.options.hooks.RefreshReconnectConfig) {
    Result<std::string> refreshed = core_.options.hooks.RefreshReconnectConfig(ctx, current);
    Wipe(current);
    if (!UsableConfig(refreshed, ctx)) {
      // A refused value may still hold a full configuration, for example one that came too late,
      // so it is wiped as well.
      if (refreshed) Wipe(*refreshed);
      return Error("vuru_reconnect_network_refresh_failed");
    }
    current = std::move(*refreshed);
  }
  if (core_.options.hooks.PrepareReconnect) {
    std::string request;
    {
      std::lock_guard lock(mu_);
      // Copied out so that the hook runs without the lock.
      request = state_.reconnect_params;
    }
    if (request.empty()) {
      Wipe(current);
      return Error("vuru_reconnect_input_unavailable");
    }
    Result<std::string> prepared = core_.options.hooks.PrepareReconnect(ctx, request, current);
    Wipe(request);
    Wipe(current);
    if (!UsableConfig(prepared, ctx)) {
      if (prepared) Wipe(*prepared);
      return Error("vuru_reconnect_prepare_failed");
    }
    current = std::move(*prepared);
  }
  return current;
}

// From the moment the engine is recorded, errors are returned together with it and the engine is
// left for the caller to clean up.
SessionMonitor::Restarted SessionMonitor::RestartProtected(const Context& ctx,
                                                           const std::string& config) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (state_.suspended) return {nullptr, Error("vuru_power_suspended")};
    // Taken under the same lock that clears the pending flag: this restart answers the power
    // events up to here, and a later one shows as a changed generation.
    generation = state_.power_generation;
    state_.power_pending = false;
  }
  if (core_.options.protection) {
    if (vantora::Status verified = core_.options.protection->Verify(ctx); !verified) {
      return {nullptr, verified.error()};
    }
  }
  std::function<void()> admission_release;
  if (core_.options.hooks.Admit) {
    Result<std::function<void()>> admitted = core_.options.hooks.Admit(ctx);
    if (!admitted) return {nullptr, admitted.error()};
    admission_release = std::move(*admitted);
  }
  struct ReleaseAdmission {
    std::function<void()>& release;
    // Runs on every return below, so the admission is held until the new engine is healthy or the
    // try has failed.
    ~ReleaseAdmission() {
      if (release) release();
    }
  } release_on_return{admission_release};

  Result<std::string> current = ReconnectConfig(ctx, config);
  if (!current) return {nullptr, current.error()};
  const SessionCore::TracedStep factory_step = core_.BeginStep("factory");
  Result<std::shared_ptr<VuruVPNEngine>> made = core_.factory(*current);
  // Wiped before the factory's result is looked at, so a failure leaves no copy here either.
  Wipe(*current);
  if (made && *made == nullptr) made = Error("vuru_engine_nil");
  core_.EndStep(factory_step, made ? std::nullopt : std::optional<Error>(made.error()));
  // The trace step above keeps the factory's own error; the caller gets this one code, for a null
  // engine too.
  if (!made) return {nullptr, Error("vuru_config_rejected")};
  std::shared_ptr<VuruVPNEngine> engine = *made;
  {
    std::lock_guard lock(mu_);
    // Recorded before Start, so that an engine whose start fails halfway can still be found and
    // stopped.
    state_.engine = engine;
    state_.status.cleanup_verified = false;
  }
  if (auto err = ctx.Err()) return {engine, *err};
  if (!core_.PowerUnchanged(generation))
    return {engine, Error("vuru_power_changed_during_restart")};
  const SessionCore::TracedStep start_step = core_.BeginStep("engine_start");
  vantora::Status started = engine->Start(ctx);
  core_.EndStep(start_step, started ? std::nullopt : std::optional<Error>(started.error()));
  if (!started) return {engine, started.error()};
  // Start may take long enough for the machine to sleep and wake, so the generation is compared
  // again.
  if (!core_.PowerUnchanged(generation))
    return {engine, Error("vuru_power_changed_during_restart")};
  // A started engine may need several rounds to become healthy. Probing repeats, 250 ms after each
  // failed round, until the restart's deadline passes or the engine exits.
  for (;;) {
    if (ctx.Done() || !engine->Running()) return {engine, Error("vuru_reconnect_failed")};
    ScopedContext probe = WithTimeout(ctx, SessionCore::kProbeTimeout);
    vantora::Status healthy = core_.CheckEngineHealth(probe.ctx, engine);
    if (healthy && core_.options.protection) {
      const SessionCore::TracedStep verify_step = core_.BeginStep("guard_verify");
      // Shares the probe's deadline with the health check, so a slow guard check fails the round.
      healthy = core_.options.protection->Verify(probe.ctx);
      core_.EndStep(verify_step, healthy ? std::nullopt : std::optional<Error>(healthy.error()));
    }
    if (healthy && !probe.ctx.Done() && !ctx.Done() && engine->Running()) {
      // The generation goes along so that a power event during the last probe is refused here
      // instead of being reported as a healthy session.
      if (core_.MarkHealthy(generation)) return {engine, std::nullopt};
      return {engine, Error("vuru_power_changed_during_restart")};
    }
    if (vantora::Status waited = SleepFor(ctx, kReprobeWait); !waited) {
      return {engine, waited.error()};
    }
  }
}

}  // namespace vantora::vuru
