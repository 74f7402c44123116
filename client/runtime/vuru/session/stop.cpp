// Stop, shutdown, protection release, strict-mode changes and the offline teardown: the ways a
// session ends and the guard is armed or lifted outside a connect.
#include <utility>

#include "client/runtime/vuru/session/session_util.h"
#include "client/runtime/vuru/session/vuru_vpn.h"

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

Error JoinErrors(const std::optional<Error>& first, const Error& second) {
  return first ? Error::Join(*first, second) : second;
}

}  // namespace

vantora::Status VuruVPN::Stop(const Context& ctx, std::string_view session_id) {
  std::string target;
  {
    std::lock_guard lock(mu_);
    if (life_ || engine_ || !status_.session_id.empty()) {
      const bool named = session_id == status_.session_id;
      if (!named && !(session_id.empty() && EmptyIdAccepted(status_.state))) {
        return Error("vuru_session_mismatch");
      }
    }
    target = status_.session_id;
    // Ending the session first makes a running connect or ladder give the lease back quickly.
    if (cancel_) cancel_->Cancel();
    status_.healthy = false;
    status_.connected_since.reset();
    reconnecting_since_.reset();
    if (engine_ || life_) status_.state = kStateStopping;
  }
  if (vantora::Status leased = lease_.Acquire(ctx); !leased) {
    return Coded("vuru_stop_pending", leased.error());
  }
  LeaseHold hold(lease_);
  bool with_engine = false;
  {
    std::lock_guard lock(mu_);
    with_engine = engine_ != nullptr;
    if (with_engine && status_.session_id != target) return Error("vuru_session_mismatch");
  }
  if (with_engine) {
    if (vantora::Status cleaned = Cleanup(kStateIdle, ""); !cleaned) return cleaned;
    return ReleaseProtectionUnleased(ctx);
  }
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_->Cancel();
    DropLifeLocked();
  }
  if (!target.empty()) return ReleaseProtectionUnleased(ctx);
  return OkStatus();
}

vantora::Status VuruVPN::RetireLeftover(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!engine_) return OkStatus();
    status_ = RecoveryRecord();
  }
  if (vantora::Status leased = lease_.Acquire(ctx); !leased) {
    return Coded("vuru_stop_pending", leased.error());
  }
  LeaseHold hold(lease_);
  return Cleanup(kStateIdle, "");
}

vantora::Status VuruVPN::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (cancel_) cancel_->Cancel();
  }
  if (vantora::Status leased = lease_.Acquire(ctx); !leased) {
    return Coded("vuru_stop_pending", leased.error());
  }
  LeaseHold hold(lease_);
  std::optional<Error> failure;
  bool with_engine = false;
  {
    std::lock_guard lock(mu_);
    with_engine = engine_ != nullptr;
  }
  if (with_engine) {
    if (vantora::Status cleaned = Cleanup(kStateFailed, "vuru_host_stopped"); !cleaned) {
      failure = cleaned.error();
    }
  }
  if (options_.protection) {
    if (vantora::Status closed = options_.protection->Close(); !closed) {
      failure = JoinErrors(failure, closed.error());
    }
  }
  std::jthread monitor;
  {
    std::lock_guard lock(mu_);
    WipeReconnectParamsLocked();
    monitor = std::move(monitor_);
  }
  // The session's context is cancelled, so its monitor ends without waiting for anything.
  if (monitor.joinable()) monitor.join();
  if (failure) return *failure;
  return OkStatus();
}

vantora::Status VuruVPN::ReleaseProtection(const Context& ctx) {
  if (vantora::Status leased = lease_.Acquire(ctx); !leased) {
    return Coded("vuru_operation_busy", leased.error());
  }
  LeaseHold hold(lease_);
  return ReleaseProtectionUnleased(ctx);
}

bool VuruVPN::EngineActiveLocked() const {
  const std::string& state = status_.state;
  return engine_ || state == kStateConnecting || state == kStatePreparing ||
         state == kStateReconnecting || state == kStateStopping;
}

VuruVPN::GuardChange VuruVPN::StrictGuardChangeLocked(bool enabled, bool protection_active) const {
  if (EngineActiveLocked()) return GuardChange::kNone;
  const std::string& state = status_.state;
  const std::string& error = status_.error;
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

vantora::Status VuruVPN::SetStrictMode(bool enabled) {
  GuardChange change = GuardChange::kNone;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("host_stopping");
    strict_mode_ = enabled;
    if (!EngineActiveLocked()) {
      session_strict_mode_ = enabled;
      if (options_.protection) options_.protection->SetStrictMode(enabled);
    }
    const bool active = options_.protection && options_.protection->Active();
    change = StrictGuardChangeLocked(enabled, active);
  }
  std::optional<Error> save_error;
  if (options_.hooks.SaveSettings) {
    if (vantora::Status saved = options_.hooks.SaveSettings(enabled); !saved) {
      save_error = saved.error();
    }
  }
  const auto saved_result = [&]() -> vantora::Status {
    if (save_error) return *save_error;
    return OkStatus();
  };
  if (change == GuardChange::kNone || !options_.protection) return saved_result();

  ScopedContext budget = WithTimeout(Context::Background(clock_), kStrictModeGuardBudget);
  if (vantora::Status leased = lease_.Acquire(budget.ctx); !leased) {
    return JoinErrors(save_error, Coded("vuru_operation_busy", leased.error()));
  }
  LeaseHold hold(lease_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return JoinErrors(save_error, Error("host_stopping"));
    change = StrictGuardChangeLocked(enabled, options_.protection->Active());
  }
  VuruVPNProtection& protection = *options_.protection;
  if (change == GuardChange::kArm) {
    vantora::Status armed = protection.Arm(budget.ctx);
    std::lock_guard lock(mu_);
    const bool active = protection.Active();
    if (!armed || !ProtectionRequiredLocked() || !active) {
      status_.state = kStateRecoveryRequired;
      SetErrorLocked("vuru_protection_unconfirmed");
      status_.error_code.clear();
      status_.error_message.clear();
      status_.protection_active = active;
      status_.cleanup_verified = false;
      status_.fallback_direct = false;
      return JoinErrors(save_error, armed ? Error("vuru_protection_unconfirmed") : armed.error());
    }
    status_.state = kStateFailed;
    SetErrorLocked("vuru_reconnect_exhausted");
    status_.protection_active = true;
    status_.fallback_direct = false;
    return saved_result();
  }
  if (change == GuardChange::kRelease) {
    vantora::Status released = protection.Release(budget.ctx);
    std::lock_guard lock(mu_);
    if (released && !protection.Active() && !protection.Pending()) {
      status_.state = kStateDegraded;
      SetErrorLocked("vuru_fallback_direct");
      status_.cleanup_verified = true;
      status_.protection_active = false;
      status_.fallback_direct = true;
      degraded_attempts_ = 0;
      return saved_result();
    }
    status_.state = kStateRecoveryRequired;
    SetErrorLocked("vuru_protection_release_unconfirmed");
    status_.error_code.clear();
    status_.error_message.clear();
    status_.protection_active = protection.Active();
    status_.cleanup_verified = false;
    status_.fallback_direct = false;
    return JoinErrors(save_error,
                      released ? Error("vuru_protection_release_unconfirmed") : released.error());
  }
  return saved_result();
}

vantora::Status VuruVPN::PrepareUninstall(const Context& ctx, const AbsenceCheck& absent) {
  return PrepareOfflineTeardown(ctx, absent, /*keep_strict_guard=*/false);
}

vantora::Status VuruVPN::PrepareUpgrade(const Context& ctx, const AbsenceCheck& absent,
                                        bool keep_strict_guard) {
  return PrepareOfflineTeardown(ctx, absent, keep_strict_guard);
}

vantora::Status VuruVPN::PrepareOfflineTeardown(const Context& ctx, const AbsenceCheck& absent,
                                                bool keep_strict_guard) {
  if (!absent) return Error("vuru_uninstall_unconfirmed");
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (cancel_) cancel_->Cancel();
  }
  if (vantora::Status leased = lease_.Acquire(ctx); !leased) return leased;
  LeaseHold hold(lease_);
  bool with_engine = false;
  {
    std::lock_guard lock(mu_);
    with_engine = engine_ != nullptr;
  }
  if (with_engine) {
    if (vantora::Status cleaned = Cleanup(kStateIdle, ""); !cleaned) return cleaned;
  }
  if (vantora::Status proven = absent(ctx); !proven) return proven;
  {
    std::lock_guard lock(mu_);
    status_.cleanup_verified = true;
  }
  if (!keep_strict_guard) {
    if (vantora::Status released = ReleaseProtectionUnleased(ctx); !released) return released;
    const auto& protection = options_.protection;
    if (protection && (protection->Pending() || protection->Active())) {
      return Error("vuru_uninstall_guard_remains");
    }
  }
  return absent(ctx);
}

}  // namespace vantora::vuru
