#include "client/runtime/vuru/session/vuru_vpn.h"

#include <utility>

#include "client/runtime/vuru/session/failure_codes.h"
#include "client/runtime/vuru/session/session_util.h"

namespace vantora::vuru {

using detail::Coded;
using detail::Wipe;

VuruVPN::VuruVPN(VuruVPNOptions options, VuruVPNEngineFactory factory,
                 std::shared_ptr<VuruVPNEngine> leftover, Clock& clock)
    : options_(std::move(options)),
      factory_(std::move(factory)),
      clock_(clock),
      trace_(clock),
      strict_mode_(options_.strict_mode),
      engine_(std::move(leftover)),
      status_(IdleRecord()) {}

VuruVPN::~VuruVPN() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (cancel_) cancel_->Cancel();
    Wipe(reconnect_params_);
  }
  if (monitor_.joinable()) monitor_.join();
}

// ---- status ----

VuruVPNStatus VuruVPN::Status() {
  std::lock_guard lock(mu_);
  VuruVPNStatus s = status_;
  const WallTime now = clock_.Now();
  const auto reconnecting_long =
      reconnecting_since_ && now - *reconnecting_since_ > kConnectedSinceGrace;
  if (reconnecting_long && s.state != kStateConnected) {
    s.connected_since.reset();
    status_.connected_since.reset();
  }
  s.strict_mode = StrictModeForLifecycleLocked();

  const VuruVPNProtection* protection = options_.protection.get();
  if (s.state == kStateDegraded) {
    if (protection != nullptr && (protection->Active() || protection->Pending())) {
      s.state = kStateRecoveryRequired;
      s.error = "vuru_protection_release_unconfirmed";
      s.cleanup_verified = false;
      s.fallback_direct = false;
    } else {
      s.fallback_direct = true;
    }
  }
  if (protection != nullptr) {
    s.protection_active = protection->Active();
    if (auto details = protection->ProtectionDetails()) s.details = *details;
    if (s.state == kStateConnected && ProtectionRequiredLocked() && !s.protection_active) {
      s.state = kStateUnhealthy;
      s.healthy = false;
      s.error = "vuru_protection_unconfirmed";
    }
    if (!engine_ && !life_ && protection->Pending()) {
      if (s.protection_active && s.cleanup_verified) {
        s.state = kStateProtected;
      } else {
        s.state = kStateRecoveryRequired;
        s.error = "vuru_protection_unconfirmed";
      }
    }
  }
  const bool engine_running = engine_ && engine_->Running();
  if (s.state == kStateConnected) {
    const bool fresh = s.checked_at && now >= *s.checked_at && now - *s.checked_at <= kFreshness;
    if (!LifeLiveLocked() || !engine_running || !fresh) {
      s.state = kStateUnhealthy;
      s.healthy = false;
      s.error = "vuru_health_stale_or_engine_exited";
    }
  }
  if (s.state != kStateConnected) s.ping_ms.reset();
  if (s.error != status_.error) s.error_code.clear();
  if (!s.error.empty()) {
    if (s.error_code.empty()) s.error_code = s.error;
    s.error_message = connectFailureMessage(s.error_code);
  }
  ConnectionTrace::Snap snap = trace_.Snapshot();
  s.diagnostics = ConnectionDiagnostics{.attempt = snap.round,
                                        .observed_at = now,
                                        .engine_running = engine_running,
                                        .checks = std::move(snap.checks),
                                        .probe_checks = last_probe_checks_};
  return s;
}

bool VuruVPN::Idle() {
  std::lock_guard lock(mu_);
  if (closed_ || engine_ || life_ || !status_.cleanup_verified) return false;
  return options_.protection == nullptr || !options_.protection->Pending();
}

std::string VuruVPN::ReconnectParams() {
  std::lock_guard lock(mu_);
  return reconnect_params_;
}

// ---- hooks of the other session methods ----

vantora::Status VuruVPN::SetAutoConnect(bool enabled) {
  if (!options_.hooks.SetAutoConnect) return OkStatus();
  return options_.hooks.SetAutoConnect(enabled);
}

Result<std::string> VuruVPN::CollectReport(const Context& ctx, std::string_view params,
                                           uintptr_t pipe_handle) {
  if (!options_.hooks.CollectReport) return Error("method_not_supported");
  return options_.hooks.CollectReport(ctx, params, pipe_handle);
}

vantora::Status VuruVPN::ResolveConflict(const Context& ctx, std::string_view app_name) {
  if (!options_.hooks.ResolveConflict) return OkStatus();
  return options_.hooks.ResolveConflict(ctx, app_name);
}

// ---- retry and power ----

vantora::Status VuruVPN::TriggerRetry() {
  std::lock_guard lock(mu_);
  if (closed_ || !LifeLiveLocked()) return Error("vuru_not_reconnecting");
  wakes_.SendRetry();
  return OkStatus();
}

void VuruVPN::PowerEvent(bool suspend) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const bool accepted = suspend ? !suspended_ : (suspended_ || !power_pending_);
  if (!accepted) return;
  suspended_ = suspend;
  ++power_generation_;
  if (LifeLiveLocked()) {
    power_pending_ = true;
    status_.state = kStateReconnecting;
    status_.healthy = false;
    status_.checked_at.reset();
    SetErrorLocked("vuru_power_recovery");
  }
  wakes_.SendPower();
}

bool VuruVPN::PowerUnchanged(uint64_t generation) {
  std::lock_guard lock(mu_);
  return !closed_ && !suspended_ && power_generation_ == generation;
}

// ---- engine cleanup and protection release ----

vantora::Status VuruVPN::Cleanup(std::string_view state, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    status_.connected_since.reset();
    reconnecting_since_.reset();
  }
  return CleanupEngine(state, reason, /*retain_life=*/false);
}

vantora::Status VuruVPN::CleanupEngine(std::string_view state, std::string_view reason,
                                       bool retain_life) {
  std::shared_ptr<VuruVPNEngine> engine;
  {
    std::lock_guard lock(mu_);
    engine = engine_;
    status_.state = retain_life ? kStateReconnecting : kStateStopping;
    status_.healthy = false;
    status_.checked_at.reset();
    status_.cleanup_verified = false;
    if (retain_life) {
      if (!reconnecting_since_) reconnecting_since_ = clock_.Now();
    } else {
      status_.connected_since.reset();
      reconnecting_since_.reset();
    }
  }
  vantora::Status stopped = OkStatus();
  if (engine) {
    // A fresh budget: the engine must be stopped even when the caller's context has ended.
    ScopedContext budget = WithTimeout(Context::Background(clock_), kEngineStopBudget);
    const TracedStep step = BeginStep("cleanup");
    stopped = engine->Stop(budget.ctx);
    EndStep(step, stopped ? std::nullopt : std::optional<Error>(stopped.error()));
  }
  std::lock_guard lock(mu_);
  if (!stopped) {
    status_.state = kStateRecoveryRequired;
    SetErrorLocked("vuru_cleanup_unconfirmed");
    return Coded("vuru_cleanup_unconfirmed", stopped.error());
  }
  engine_.reset();
  if (!retain_life) {
    DropLifeLocked();
    WipeReconnectParamsLocked();
  }
  status_.state = state;
  SetErrorLocked(reason);
  status_.cleanup_verified = true;
  return OkStatus();
}

vantora::Status VuruVPN::ReleaseProtectionUnleased(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    const std::string& state = status_.state;
    const std::string& error = status_.error;
    const bool session_down =
        (state == kStateFailed && error == "vuru_reconnect_exhausted") || state == kStateDegraded ||
        state == kStateStopping ||
        (state == kStateRecoveryRequired && error == "vuru_protection_release_unconfirmed");
    // A session that is down is ended here, even one whose context a teardown already ended.
    if (!engine_ && life_ && session_down) {
      if (cancel_) cancel_->Cancel();
      DropLifeLocked();
      WipeReconnectParamsLocked();
    }
    if (engine_ || life_ ||
        (!status_.cleanup_verified && status_.error == "vuru_cleanup_unconfirmed")) {
      return Error("vuru_session_active_or_recovery_required");
    }
  }
  const auto& protection = options_.protection;
  vantora::Status released = OkStatus();
  if (protection) released = protection->Release(ctx);
  std::lock_guard lock(mu_);
  if (protection && (!released || protection->Active() || protection->Pending())) {
    status_.state = kStateRecoveryRequired;
    SetErrorLocked("vuru_protection_release_unconfirmed");
    status_.cleanup_verified = false;
    if (!released) return Coded("vuru_protection_release_unconfirmed", released.error());
    return Error("vuru_protection_release_unconfirmed");
  }
  status_ = IdleRecord();
  return OkStatus();
}

// ---- health ----

vantora::Status VuruVPN::CheckEngineHealth(const Context& ctx,
                                           const std::shared_ptr<VuruVPNEngine>& engine) {
  if (!engine) return Error("vuru_engine_nil");
  const uint64_t round = trace_.Round();
  const SteadyTime started = clock_.Steady();
  vantora::Status healthy = engine->Health(ctx);
  trace_.Record(round, "health", "", started,
                healthy ? std::nullopt : std::optional<Error>(healthy.error()));
  if (auto checks = engine->ConnectionChecks()) {
    std::lock_guard lock(mu_);
    // A newer connect attempt has begun: its diagnostics must not show this round's checks.
    if (trace_.Round() == round) last_probe_checks_ = std::move(*checks);
  }
  return healthy;
}

bool VuruVPN::MarkHealthy(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!LifeLiveLocked() || suspended_ || power_pending_ || power_generation_ != generation) {
    return false;
  }
  const WallTime now = clock_.Now();
  // A reconnect that took longer than the grace period starts a new connected period, whether
  // or not a status query has seen the outage.
  if (reconnecting_since_ && now - *reconnecting_since_ > kConnectedSinceGrace) {
    status_.connected_since.reset();
  }
  status_.state = kStateConnected;
  status_.healthy = true;
  status_.checked_at = now;
  status_.error.clear();  // errorCode stays as it was
  if (!status_.connected_since) status_.connected_since = now;
  reconnecting_since_.reset();
  status_.ping_ms = engine_ ? engine_->PingMs() : std::nullopt;
  status_.reconnect_attempt = 0;
  return true;
}

// ---- tracing ----

VuruVPN::TracedStep VuruVPN::BeginStep(std::string_view stage) const {
  return TracedStep{stage, clock_.Steady(), trace_.Round()};
}

void VuruVPN::EndStep(const TracedStep& step, const std::optional<Error>& err) {
  EndTiming(step);
  // Checks belong to a connect attempt: outside one (round 0, such as the start-up cleanup of
  // an engine left by an earlier run) nothing is recorded, so an idle status shows no checks.
  if (step.round > 0) trace_.Record(step.round, step.stage, "", step.start, err);
}

void VuruVPN::EndTiming(const TracedStep& step) {
  if (options_.hooks.TraceConnect) {
    options_.hooks.TraceConnect(step.stage, clock_.Steady() - step.start);
  }
}

// ---- helpers under mu_ ----

bool VuruVPN::StrictModeForLifecycleLocked() const {
  return life_ ? session_strict_mode_ : strict_mode_;
}

bool VuruVPN::ProtectionRequiredLocked() const {
  if (!options_.protection) return false;
  return options_.protection->Required().value_or(true);
}

bool VuruVPN::LifeLiveLocked() const { return life_ && !life_->Done(); }

void VuruVPN::SetErrorLocked(std::string_view error) {
  if (status_.error == error) return;
  status_.error = error;
  // A code and message kept for an earlier error would describe the wrong failure.
  status_.error_code.clear();
  status_.error_message.clear();
}

void VuruVPN::DropLifeLocked() {
  life_.reset();
  cancel_.reset();
}

void VuruVPN::WipeReconnectParamsLocked() { Wipe(reconnect_params_); }

}  // namespace vantora::vuru
