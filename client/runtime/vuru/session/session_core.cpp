/*
 * Holds the steps that move a VPN session between states: taking the engine down, lifting the
 * protection, checking health and recording a healthy round. Calls that may block run on copies
 * taken under the mutex, and the mutex is taken again to commit the outcome. In that gap the
 * operation lease keeps other operations out, while generation and round numbers expose a power
 * event or a new connect that came meanwhile. Methods ending in Locked rely on the caller holding
 * the mutex.
 */
#include "client/runtime/vuru/session/session_core.h"

#include <utility>

#include "client/runtime/vuru/session/session_util.h"

namespace vantora::vuru {

using detail::Coded;
using detail::Wipe;

SessionCore::SessionCore(VuruVPNOptions options_in, VuruVPNEngineFactory factory_in,
                         std::shared_ptr<VuruVPNEngine> leftover, Clock& clock_in)
    : options(std::move(options_in)),
      factory(std::move(factory_in)),
      clock(clock_in),
      trace(clock_in) {
  // Read from the member, because options_in has already been moved from.
  state.strict_mode = options.strict_mode;
  // A leftover engine is held without a life. That alone makes ReleaseProtectionUnleased refuse
  // until a cleanup has stopped the engine.
  state.engine = std::move(leftover);
  state.status = IdleRecord();
}

// ---- engine cleanup and protection release ----

vantora::Status SessionCore::Cleanup(std::string_view next_state, std::string_view reason) {
  {
    std::lock_guard lock(mu);
    state.status.connected_since.reset();
    state.reconnecting_since.reset();
  }
  return CleanupEngine(next_state, reason, /*retain_life=*/false);
}

// Works in three phases: mark the status under the mutex, stop the engine without it, then commit
// under it. With no engine the stop counts as successful, so the call still sets the next state
// and ends the session unless retain_life is set.
vantora::Status SessionCore::CleanupEngine(std::string_view next_state, std::string_view reason,
                                           bool retain_life) {
  std::shared_ptr<VuruVPNEngine> engine;
  {
    std::lock_guard lock(mu);
    engine = state.engine;
    state.status.state = retain_life ? kStateReconnecting : kStateStopping;
    state.status.healthy = false;
    state.status.checked_at.reset();
    state.status.cleanup_verified = false;
    if (retain_life) {
      // The first failure's time is kept through repeated restarts. With restarts 10 and 25
      // seconds into an outage, MarkHealthy still measures from the start of the outage.
      if (!state.reconnecting_since) state.reconnecting_since = clock.Now();
    } else {
      state.status.connected_since.reset();
      state.reconnecting_since.reset();
    }
  }
  vantora::Status stopped = OkStatus();
  if (engine) {
    // A fresh budget: the engine must be stopped even when the caller's context has ended.
    ScopedContext budget = WithTimeout(Context::Background(clock), kEngineStopBudget);
    const TracedStep step = BeginStep("cleanup");
    stopped = engine->Stop(budget.ctx);
    EndStep(step, stopped ? std::nullopt : std::optional<Error>(stopped.error()));
  }
  std::lock_guard lock(mu);
  // Returning before the reset keeps the engine, the life and the stored request, so a later
  // cleanup can try the stop again. The error set here also blocks a protection release.
  if (!stopped) {
    state.status.state = kStateRecoveryRequired;
    SetErrorLocked("vuru_cleanup_unconfirmed");
    return Coded("vuru_cleanup_unconfirmed", stopped.error());
  }
  state.engine.reset();
  if (!retain_life) {
    DropLifeLocked();
    WipeReconnectParamsLocked();
  }
  state.status.state = next_state;
  SetErrorLocked(reason);
  state.status.cleanup_verified = true;
  return OkStatus();
}

vantora::Status SessionCore::ReleaseProtectionUnleased(const Context& ctx) {
  {
    std::lock_guard lock(mu);
    const std::string& current = state.status.state;
    const std::string& error = state.status.error;
    const bool session_down =
        (current == kStateFailed && error == "vuru_reconnect_exhausted") ||
        current == kStateDegraded || current == kStateStopping ||
        (current == kStateRecoveryRequired && error == "vuru_protection_release_unconfirmed");
    // A session that is down is ended here, even one whose context a teardown already ended.
    if (!state.engine && state.life && session_down) {
      // Cancel comes before the drop, since DropLifeLocked gives up the scope without cancelling
      // it, and work still holding the context would not learn that the session ended.
      if (state.cancel) state.cancel->Cancel();
      DropLifeLocked();
      WipeReconnectParamsLocked();
    }
    // A life that is still held here belongs to a session not known to be down, so the guard
    // stays. An unconfirmed engine stop blocks the release as well.
    if (state.engine || state.life ||
        (!state.status.cleanup_verified && state.status.error == "vuru_cleanup_unconfirmed")) {
      return Error("vuru_session_active_or_recovery_required");
    }
  }
  const auto& protection = options.protection;
  vantora::Status released = OkStatus();
  if (protection) released = protection->Release(ctx);
  std::lock_guard lock(mu);
  // A successful Release is not enough: the guard must also report neither active nor pending. The
  // error set below is not one that the check above refuses, so the release can be tried again.
  if (protection && (!released || protection->Active() || protection->Pending())) {
    state.status.state = kStateRecoveryRequired;
    SetErrorLocked("vuru_protection_release_unconfirmed");
    state.status.cleanup_verified = false;
    if (!released) return Coded("vuru_protection_release_unconfirmed", released.error());
    return Error("vuru_protection_release_unconfirmed");
  }
  state.status = IdleRecord();
  return OkStatus();
}

vantora::Status SessionCore::CheckEngineHealth(const Context& ctx,
                                               const std::shared_ptr<VuruVPNEngine>& engine) {
  if (!engine) return Error("vuru_engine_nil");
  // Taken before the health call, so that a connect beginning while it runs is noticed by
  // comparing rounds afterwards.
  const uint64_t round = trace.Round();
  const SteadyTime started = clock.Steady();
  vantora::Status healthy = engine->Health(ctx);
  trace.Record(round, "health", "", started,
               healthy ? std::nullopt : std::optional<Error>(healthy.error()));
  if (auto checks = engine->ConnectionChecks()) {
    std::lock_guard lock(mu);
    // A newer connect attempt has begun: its diagnostics must not show this round's checks.
    if (trace.Round() == round) state.last_probe_checks = std::move(*checks);
  }
  return healthy;
}

bool SessionCore::MarkHealthy(uint64_t generation) {
  std::lock_guard lock(mu);
  // The caller passes the power generation it saw before its check. If it saw 4 and a power event
  // has since made it 5, the result describes the network before the event and is refused.
  if (!LifeLiveLocked() || state.suspended || state.power_pending ||
      state.power_generation != generation) {
    return false;
  }
  const WallTime now = clock.Now();
  // A reconnect that took longer than the grace period starts a new connected period, whether
  // or not a status query has seen the outage.
  if (state.reconnecting_since && now - *state.reconnecting_since > kConnectedSinceGrace) {
    state.status.connected_since.reset();
  }
  state.status.state = kStateConnected;
  state.status.healthy = true;
  state.status.checked_at = now;
  state.status.error.clear();  // errorCode stays as it was
  if (!state.status.connected_since) state.status.connected_since = now;
  state.reconnecting_since.reset();
  state.status.ping_ms = state.engine ? state.engine->PingMs() : std::nullopt;
  state.status.reconnect_attempt = 0;
  return true;
}

bool SessionCore::PowerUnchanged(uint64_t generation) {
  std::lock_guard lock(mu);
  // Looks at neither the life nor power_pending, so it can also be asked while no session is live.
  return !state.closed && !state.suspended && state.power_generation == generation;
}

SessionCore::TracedStep SessionCore::BeginStep(std::string_view stage) const {
  // The stage is kept as a view, so its text must outlive the matching EndStep; a string literal
  // does.
  return TracedStep{stage, clock.Steady(), trace.Round()};
}

void SessionCore::EndStep(const TracedStep& step, const std::optional<Error>& err) {
  EndTiming(step);
  // Checks belong to a connect attempt: outside one (round 0, such as the start-up cleanup of
  // an engine left by an earlier run) nothing is recorded, so an idle status shows no checks.
  if (step.round > 0) trace.Record(step.round, step.stage, "", step.start, err);
}

void SessionCore::EndTiming(const TracedStep& step) {
  if (options.hooks.TraceConnect) {
    options.hooks.TraceConnect(step.stage, clock.Steady() - step.start);
  }
}

bool SessionCore::StrictModeForLifecycleLocked() const {
  // A running session keeps the choice it was begun with; the persisted flag counts only when
  // there is none.
  return state.life ? state.session_strict_mode : state.strict_mode;
}

bool SessionCore::ProtectionRequiredLocked() const {
  if (!options.protection) return false;
  // When the protection cannot tell, it counts as required, so doubt falls on the protected side.
  return options.protection->Required().value_or(true);
}

// A life whose context has ended is not live but is still held, and it counts as a session until
// it is dropped.
bool SessionCore::LifeLiveLocked() const { return state.life && !state.life->Done(); }

void SessionCore::SetErrorLocked(std::string_view error) {
  // Setting the same error again leaves the stored code and message alone, so a repeated failure
  // keeps its details.
  if (state.status.error == error) return;
  state.status.error = error;
  // A code and message kept for an earlier error would describe the wrong failure.
  state.status.error_code.clear();
  state.status.error_message.clear();
}

void SessionCore::DropLifeLocked() {
  state.life.reset();
  state.cancel.reset();
}

void SessionCore::WipeReconnectParamsLocked() { Wipe(state.reconnect_params); }

}  // namespace vantora::vuru
