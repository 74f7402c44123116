// Stop, shutdown, protection release, strict-mode changes and the offline teardown: the ways a
// session ends and the guard is armed or lifted outside a connect.
#include "client/runtime/vuru/session/stop.h"

#include <utility>

#include "client/runtime/vuru/session/session_util.h"

namespace vantora::vuru {
namespace {

using detail::Coded;
using detail::LeaseHold;

// The states in which a stop may leave the session id out: the user interface may not know it
// yet (a start under way) or may have lost it (a session it did not start, or one that is down).
bool EmptyIdAccepted(std::string_view state) {
  return state == kStateConnecting || state == kStatePreparing || state == kStateReconnecting ||
         state == kStateRecoveryRequired || state == kStateDegraded;
}

// Keeps an earlier failure visible when a later step fails as well; with no earlier one the second
// error is returned unchanged.
Error JoinErrors(const std::optional<Error>& first, const Error& second) {
  return first ? Error::Join(*first, second) : second;
}

}  // namespace

SessionStopper::SessionStopper(SessionCore& core, SessionMonitor& monitor)
    : core_(core), mu_(core.mu), state_(core.state), monitor_(monitor) {}

// Works in two phases: under the lock it checks the id, cancels the session and marks it as
// stopping, then it waits for the lease and does the real teardown. If the lease cannot be had,
// the cancellation and the changed record remain, and the caller gets a pending error.
vantora::Status SessionStopper::Stop(const Context& ctx, std::string_view session_id) {
  std::string target;
  {
    std::lock_guard lock(mu_);
    if (state_.life || state_.engine || !state_.status.session_id.empty()) {
      const bool named = session_id == state_.status.session_id;
      // An empty id passes while reconnecting, for example, but is refused while connected, where
      // the caller must name the session. With no session on record this check is skipped and any
      // id is accepted.
      if (!named && !(session_id.empty() && EmptyIdAccepted(state_.status.state))) {
        return Error("vuru_session_mismatch");
      }
    }
    // Remembered because the lock is given up during the wait for the lease, and the record may
    // belong to another session afterwards.
    target = state_.status.session_id;
    // Ending the session first makes a running connect or ladder give the lease back quickly.
    if (state_.cancel) state_.cancel->Cancel();
    state_.status.healthy = false;
    state_.status.connected_since.reset();
    state_.reconnecting_since.reset();
    // With nothing running the state is left as it was, since no cleanup would follow to move it
    // out of stopping.
    if (state_.engine || state_.life) state_.status.state = kStateStopping;
  }
  if (vantora::Status leased = core_.lease.Acquire(ctx); !leased) {
    return Coded("vuru_stop_pending", leased.error());
  }
  LeaseHold hold(core_.lease);
  bool with_engine = false;
  {
    std::lock_guard lock(mu_);
    with_engine = state_.engine != nullptr;
    // A new session may have started during the wait; its engine must not be torn down by a stop
    // meant for the old one.
    if (with_engine && state_.status.session_id != target) return Error("vuru_session_mismatch");
  }
  if (with_engine) {
    // Cleanup comes before the release: if it fails, Stop returns without reaching the call that
    // lifts the guard.
    if (vantora::Status cleaned = core_.Cleanup(kStateIdle, ""); !cleaned) return cleaned;
    // The lease is already held here, so this goes to the core directly and not through
    // ReleaseProtection, which would try to acquire it again.
    return core_.ReleaseProtectionUnleased(ctx);
  }
  {
    std::lock_guard lock(mu_);
    if (state_.cancel) state_.cancel->Cancel();
    core_.DropLifeLocked();
  }
  if (!target.empty()) return core_.ReleaseProtectionUnleased(ctx);
  return OkStatus();
}

// Cleans up an engine that is still present, and does nothing when there is none. The record is
// set to recovery first, so a status read during the wait does not show the old state; if the
// lease cannot be had, it stays that way.
vantora::Status SessionStopper::RetireLeftover(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!state_.engine) return OkStatus();
    state_.status = RecoveryRecord();
  }
  if (vantora::Status leased = core_.lease.Acquire(ctx); !leased) {
    return Coded("vuru_stop_pending", leased.error());
  }
  LeaseHold hold(core_.lease);
  return core_.Cleanup(kStateIdle, "");
}

// Once the lease is held, a failing step does not skip the later ones: the protection is still
// closed, the request wiped and the monitor joined, and the failures come back joined. Without the
// lease none of that happens, though the closed flag and the cancellation stay in force.
vantora::Status SessionStopper::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    state_.closed = true;
    if (state_.cancel) state_.cancel->Cancel();
  }
  if (vantora::Status leased = core_.lease.Acquire(ctx); !leased) {
    return Coded("vuru_stop_pending", leased.error());
  }
  LeaseHold hold(core_.lease);
  std::optional<Error> failure;
  bool with_engine = false;
  {
    std::lock_guard lock(mu_);
    with_engine = state_.engine != nullptr;
  }
  if (with_engine) {
    if (vantora::Status cleaned = core_.Cleanup(kStateFailed, "vuru_host_stopped"); !cleaned) {
      failure = cleaned.error();
    }
  }
  if (core_.options.protection) {
    if (vantora::Status closed = core_.options.protection->Close(); !closed) {
      failure = JoinErrors(failure, closed.error());
    }
  }
  {
    std::lock_guard lock(mu_);
    core_.WipeReconnectParamsLocked();
  }
  // The session's context is cancelled, so its monitor ends without waiting for anything.
  monitor_.Join();
  if (failure) return *failure;
  return OkStatus();
}

vantora::Status SessionStopper::ReleaseProtection(const Context& ctx) {
  if (vantora::Status leased = core_.lease.Acquire(ctx); !leased) {
    return Coded("vuru_operation_busy", leased.error());
  }
  LeaseHold hold(core_.lease);
  return core_.ReleaseProtectionUnleased(ctx);
}

// Looks at the state as well as the engine, because a session that is starting or reconnecting may
// have no engine at that moment. The caller holds the lock.
bool SessionStopper::EngineActiveLocked() const {
  const std::string& state = state_.status.state;
  return state_.engine || state == kStateConnecting || state == kStatePreparing ||
         state == kStateReconnecting || state == kStateStopping;
}

// Decides from the record alone and changes nothing; the caller holds the lock. Enabling in the
// degraded state gives kArm, and disabling after "vuru_reconnect_exhausted" gives kRelease. The
// two unconfirmed recovery errors map back to the action that failed, so setting the same mode
// again retries it.
SessionStopper::GuardChange SessionStopper::StrictGuardChangeLocked(bool enabled,
                                                                    bool protection_active) const {
  if (EngineActiveLocked()) return GuardChange::kNone;
  const std::string& state = state_.status.state;
  const std::string& error = state_.status.error;
  if (enabled) {
    if (state == kStateDegraded ||
        (state == kStateRecoveryRequired && error == "vuru_protection_unconfirmed")) {
      return GuardChange::kArm;
    }
    return GuardChange::kNone;
  }
  if ((state == kStateFailed && error == "vuru_reconnect_exhausted") ||
      (state == kStateRecoveryRequired && error == "vuru_protection_release_unconfirmed") ||
      (state == kStateDegraded && protection_active)) {
    return GuardChange::kRelease;
  }
  return GuardChange::kNone;
}

// Stores the choice, saves it through the hook, and then arms or releases the guard if the session
// is down in a state that calls for it. The guard work happens under the lease, while the lock is
// taken only to read or write the record.
vantora::Status SessionStopper::SetStrictMode(bool enabled) {
  GuardChange change = GuardChange::kNone;
  {
    std::lock_guard lock(mu_);
    if (state_.closed) return Error("host_stopping");
    state_.strict_mode = enabled;
    // During an active session only the stored choice changes; the session's own mode and the
    // protection keep what they had.
    if (!EngineActiveLocked()) {
      state_.session_strict_mode = enabled;
      if (core_.options.protection) core_.options.protection->SetStrictMode(enabled);
    }
    const bool active = core_.options.protection && core_.options.protection->Active();
    change = StrictGuardChangeLocked(enabled, active);
  }
  // A failed save does not stop the guard change. The error is kept and returned at the end,
  // joined with a guard error if there is one.
  std::optional<Error> save_error;
  if (core_.options.hooks.SaveSettings) {
    if (vantora::Status saved = core_.options.hooks.SaveSettings(enabled); !saved) {
      save_error = saved.error();
    }
  }
  const auto saved_result = [&]() -> vantora::Status {
    if (save_error) return *save_error;
    return OkStatus();
  };
  if (change == GuardChange::kNone || !core_.options.protection) return saved_result();

  // One budget covers both the wait for the lease and the protection call, so a long wait leaves
  // less time for the call.
  ScopedContext budget = WithTimeout(Context::Background(core_.clock), kStrictModeGuardBudget);
  if (vantora::Status leased = core_.lease.Acquire(budget.ctx); !leased) {
    return JoinErrors(save_error, Coded("vuru_operation_busy", leased.error()));
  }
  LeaseHold hold(core_.lease);
  {
    std::lock_guard lock(mu_);
    if (state_.closed) return JoinErrors(save_error, Error("host_stopping"));
    // Decided again, because the record may have changed during the wait. If a connect has started
    // meanwhile, the answer is kNone and the guard is left alone.
    change = StrictGuardChangeLocked(enabled, core_.options.protection->Active());
  }
  VuruVPNProtection& protection = *core_.options.protection;
  if (change == GuardChange::kArm) {
    vantora::Status armed = protection.Arm(budget.ctx);
    std::lock_guard lock(mu_);
    const bool active = protection.Active();
    // A successful Arm is not enough: the guard must also be required still and report itself
    // active, or the record goes to recovery.
    if (!armed || !core_.ProtectionRequiredLocked() || !active) {
      state_.status.state = kStateRecoveryRequired;
      core_.SetErrorLocked("vuru_protection_unconfirmed");
      // Left empty so that Status fills the code from the error and looks up the message.
      state_.status.error_code.clear();
      state_.status.error_message.clear();
      state_.status.protection_active = active;
      state_.status.cleanup_verified = false;
      state_.status.fallback_direct = false;
      return JoinErrors(save_error, armed ? Error("vuru_protection_unconfirmed") : armed.error());
    }
    // The session is down and the guard is up. This state and error are the pair that a later
    // disable maps to kRelease.
    state_.status.state = kStateFailed;
    core_.SetErrorLocked("vuru_reconnect_exhausted");
    state_.status.protection_active = true;
    state_.status.fallback_direct = false;
    return saved_result();
  }
  if (change == GuardChange::kRelease) {
    vantora::Status released = protection.Release(budget.ctx);
    std::lock_guard lock(mu_);
    // The release counts only when the protection also reports nothing active and nothing pending.
    if (released && !protection.Active() && !protection.Pending()) {
      // Traffic now goes direct. Degraded is also the state from which a later enable arms the
      // guard again.
      state_.status.state = kStateDegraded;
      core_.SetErrorLocked("vuru_fallback_direct");
      state_.status.cleanup_verified = true;
      state_.status.protection_active = false;
      state_.status.fallback_direct = true;
      state_.degraded_attempts = 0;
      return saved_result();
    }
    state_.status.state = kStateRecoveryRequired;
    core_.SetErrorLocked("vuru_protection_release_unconfirmed");
    state_.status.error_code.clear();
    state_.status.error_message.clear();
    state_.status.protection_active = protection.Active();
    state_.status.cleanup_verified = false;
    state_.status.fallback_direct = false;
    return JoinErrors(save_error,
                      released ? Error("vuru_protection_release_unconfirmed") : released.error());
  }
  return saved_result();
}

// Closes the controller for good, cleans up any engine and demands proof of absence twice: before
// the guard is lifted and again at the end. With keep_strict_guard the release is skipped, but
// both checks still run.
vantora::Status SessionStopper::PrepareOfflineTeardown(const Context& ctx,
                                                       const AbsenceCheck& absent,
                                                       bool keep_strict_guard) {
  // Refused before anything is changed, so a call without a check leaves the controller open.
  if (!absent) return Error("vuru_uninstall_unconfirmed");
  {
    std::lock_guard lock(mu_);
    state_.closed = true;
    if (state_.cancel) state_.cancel->Cancel();
  }
  if (vantora::Status leased = core_.lease.Acquire(ctx); !leased) return leased;
  LeaseHold hold(core_.lease);
  bool with_engine = false;
  {
    std::lock_guard lock(mu_);
    with_engine = state_.engine != nullptr;
  }
  if (with_engine) {
    if (vantora::Status cleaned = core_.Cleanup(kStateIdle, ""); !cleaned) return cleaned;
  }
  if (vantora::Status proven = absent(ctx); !proven) return proven;
  {
    std::lock_guard lock(mu_);
    state_.status.cleanup_verified = true;
  }
  if (!keep_strict_guard) {
    if (vantora::Status released = core_.ReleaseProtectionUnleased(ctx); !released) return released;
    const auto& protection = core_.options.protection;
    // A release that reports success is still checked against the protection itself, and a guard
    // that remains fails the teardown.
    if (protection && (protection->Pending() || protection->Active())) {
      return Error("vuru_uninstall_guard_remains");
    }
  }
  return absent(ctx);
}

}  // namespace vantora::vuru
