// The reconnect ladder of a live session, the direct fallback after it, the background retry of
// a degraded session, and the restart of a replacement engine inside the session.
#include <algorithm>
#include <utility>

#include "client/runtime/internal/json/strict.h"
#include "client/runtime/vuru/session/session_util.h"
#include "client/runtime/vuru/session/vuru_vpn.h"

namespace vantora::vuru {
namespace {

using detail::Wipe;

// A configuration a reconnect hook returned is used only when it is a whole JSON document.
bool UsableConfig(const Result<std::string>& config, const Context& ctx) {
  return config && !ctx.Done() && !config->empty() && json::CheckStrict(*config).has_value();
}

}  // namespace

std::shared_ptr<VuruVPNEngine> VuruVPN::Reconnect(const Context& life, const std::string& config) {
  if (!options_.protection) return nullptr;
  bool degraded = false;
  {
    std::lock_guard lock(mu_);
    power_pending_ = false;
    degraded = status_.state == kStateDegraded;
  }
  return degraded ? BackgroundRetry(life, config) : Ladder(life, config);
}

std::shared_ptr<VuruVPNEngine> VuruVPN::Ladder(const Context& life, const std::string& config) {
  const Duration budget = options_.soft_recovery_timeout > Duration::zero()
                              ? options_.soft_recovery_timeout
                              : std::chrono::seconds(60);
  ScopedContext ladder = WithTimeout(life, budget);
  for (int attempt = 1; attempt <= options_.reconnect_attempts; ++attempt) {
    if (ladder.ctx.Done() || !WaitPowerAwake(ladder.ctx)) break;
    bool with_engine = false;
    {
      std::lock_guard lock(mu_);
      status_.state = kStateReconnecting;
      status_.healthy = false;
      status_.checked_at.reset();
      SetErrorLocked("vuru_reconnect_retry");
      status_.reconnect_attempt = attempt;
      with_engine = engine_ != nullptr;
    }
    if (life.Done()) break;
    if (with_engine &&
        !CleanupEngine(kStateReconnecting, "vuru_reconnect_retry", /*retain_life=*/true)) {
      // The engine stays recorded; the next try stops it again.
      if (!RetryWait(ladder.ctx, attempt - 1, kRetryDelay)) break;
      continue;
    }
    if (!RetryWait(ladder.ctx, attempt - 1, kRetryDelay)) break;
    ScopedContext restart = WithTimeout(ladder.ctx, kRestartBudget);
    Restarted restarted = RestartProtected(restart.ctx, config);
    if (!restarted.error && restarted.engine && !life.Done()) return restarted.engine;
  }

  bool strict = false;
  bool with_engine = false;
  {
    std::lock_guard lock(mu_);
    strict = StrictModeForLifecycleLocked();
    with_engine = engine_ != nullptr;
  }
  if (strict) {
    // The kill switch holds; the monitor climbs a new ladder after its recovery wait.
    if (with_engine) {
      IgnoreError(CleanupEngine(kStateFailed, "vuru_reconnect_exhausted",
                                /*retain_life=*/true));  // its outcome is in the status
    } else {
      std::lock_guard lock(mu_);
      status_.state = kStateFailed;
      SetErrorLocked("vuru_reconnect_exhausted");
      status_.healthy = false;
      status_.checked_at.reset();
    }
    return nullptr;
  }
  if (with_engine && !CleanupEngine(kStateDegraded, "vuru_fallback_direct", /*retain_life=*/true)) {
    return nullptr;
  }
  bool verified = false;
  {
    std::lock_guard lock(mu_);
    verified = status_.cleanup_verified;
  }
  if (verified) ReleaseToDirect(life, /*background=*/false);
  return nullptr;
}

std::shared_ptr<VuruVPNEngine> VuruVPN::BackgroundRetry(const Context& life,
                                                        const std::string& config) {
  if (!WaitPowerAwake(life)) return nullptr;
  VuruVPNProtection& protection = *options_.protection;
  {
    std::lock_guard lock(mu_);
    status_.state = kStateReconnecting;
    status_.healthy = false;
    status_.checked_at.reset();
    SetErrorLocked("vuru_reconnect_retry");
    // Background retries go on without end; the attempt shown never passes the ladder's length.
    status_.reconnect_attempt =
        std::min(degraded_attempts_ + 1, std::max(options_.reconnect_attempts, 1));
  }
  ScopedContext arm = WithTimeout(life, kRetryArmBudget);
  vantora::Status armed = protection.Arm(arm.ctx);
  {
    std::lock_guard lock(mu_);
    const bool active = protection.Active();
    if (!armed || (ProtectionRequiredLocked() && !active)) {
      status_.state = kStateRecoveryRequired;
      SetErrorLocked("vuru_protection_unconfirmed");
      status_.protection_active = active;
      status_.cleanup_verified = false;
      status_.fallback_direct = false;
      ++degraded_attempts_;
      return nullptr;
    }
  }
  ScopedContext restart = WithTimeout(life, kRestartBudget);
  Restarted restarted = RestartProtected(restart.ctx, config);
  if (!restarted.error && restarted.engine && !life.Done()) {
    std::lock_guard lock(mu_);
    degraded_attempts_ = 0;
    return restarted.engine;
  }
  bool with_engine = false;
  bool verified = false;
  {
    std::lock_guard lock(mu_);
    with_engine = engine_ != nullptr;
    verified = status_.cleanup_verified;
  }
  const bool cleaned =
      with_engine
          ? CleanupEngine(kStateDegraded, "vuru_fallback_direct", /*retain_life=*/true).has_value()
          : verified;
  if (!cleaned) {
    std::lock_guard lock(mu_);
    status_.state = kStateRecoveryRequired;
    SetErrorLocked("vuru_cleanup_unconfirmed");
    status_.cleanup_verified = false;
    status_.fallback_direct = false;
    ++degraded_attempts_;
    return nullptr;
  }
  ReleaseToDirect(life, /*background=*/true);
  return nullptr;
}

void VuruVPN::ReleaseToDirect(const Context& life, bool background) {
  VuruVPNProtection& protection = *options_.protection;
  vantora::Status released = protection.Release(life);
  std::lock_guard lock(mu_);
  const bool active = protection.Active();
  status_.healthy = false;
  // Not reconnecting any more: no try is under way.
  status_.reconnect_attempt = 0;
  if (background) ++degraded_attempts_;
  if (!released || active || protection.Pending()) {
    status_.state = kStateRecoveryRequired;
    SetErrorLocked("vuru_protection_release_unconfirmed");
    status_.protection_active = active;
    status_.cleanup_verified = false;
    status_.fallback_direct = false;
    return;
  }
  status_.state = kStateDegraded;
  SetErrorLocked("vuru_fallback_direct");
  status_.cleanup_verified = true;
  status_.protection_active = false;
  status_.fallback_direct = true;
  if (!background) degraded_attempts_ = 0;
}

Result<std::string> VuruVPN::ReconnectConfig(const Context& ctx, const std::string& config) {
  std::string current = config;
  if (options_.hooks.RefreshReconnectConfig) {
    Result<std::string> refreshed = options_.hooks.RefreshReconnectConfig(ctx, current);
    Wipe(current);
    if (!UsableConfig(refreshed, ctx)) {
      if (refreshed) Wipe(*refreshed);
      return Error("vuru_reconnect_network_refresh_failed");
    }
    current = std::move(*refreshed);
  }
  if (options_.hooks.PrepareReconnect) {
    std::string request;
    {
      std::lock_guard lock(mu_);
      request = reconnect_params_;
    }
    if (request.empty()) {
      Wipe(current);
      return Error("vuru_reconnect_input_unavailable");
    }
    Result<std::string> prepared = options_.hooks.PrepareReconnect(ctx, request, current);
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

VuruVPN::Restarted VuruVPN::RestartProtected(const Context& ctx, const std::string& config) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (suspended_) return {nullptr, Error("vuru_power_suspended")};
    generation = power_generation_;
    power_pending_ = false;
  }
  if (options_.protection) {
    if (vantora::Status verified = options_.protection->Verify(ctx); !verified) {
      return {nullptr, verified.error()};
    }
  }
  std::function<void()> admission_release;
  if (options_.hooks.Admit) {
    Result<std::function<void()>> admitted = options_.hooks.Admit(ctx);
    if (!admitted) return {nullptr, admitted.error()};
    admission_release = std::move(*admitted);
  }
  struct ReleaseAdmission {
    std::function<void()>& release;
    ~ReleaseAdmission() {
      if (release) release();
    }
  } release_on_return{admission_release};

  Result<std::string> current = ReconnectConfig(ctx, config);
  if (!current) return {nullptr, current.error()};
  const TracedStep factory_step = BeginStep("factory");
  Result<std::shared_ptr<VuruVPNEngine>> made = factory_(*current);
  Wipe(*current);
  if (made && *made == nullptr) made = Error("vuru_engine_nil");
  EndStep(factory_step, made ? std::nullopt : std::optional<Error>(made.error()));
  if (!made) return {nullptr, Error("vuru_config_rejected")};
  std::shared_ptr<VuruVPNEngine> engine = *made;
  {
    std::lock_guard lock(mu_);
    engine_ = engine;
    status_.cleanup_verified = false;
  }
  if (auto err = ctx.Err()) return {engine, *err};
  if (!PowerUnchanged(generation)) return {engine, Error("vuru_power_changed_during_restart")};
  const TracedStep start_step = BeginStep("engine_start");
  vantora::Status started = engine->Start(ctx);
  EndStep(start_step, started ? std::nullopt : std::optional<Error>(started.error()));
  if (!started) return {engine, started.error()};
  if (!PowerUnchanged(generation)) return {engine, Error("vuru_power_changed_during_restart")};
  for (;;) {
    if (ctx.Done() || !engine->Running()) return {engine, Error("vuru_reconnect_failed")};
    ScopedContext probe = WithTimeout(ctx, kProbeTimeout);
    vantora::Status healthy = CheckEngineHealth(probe.ctx, engine);
    if (healthy && options_.protection) {
      const TracedStep verify_step = BeginStep("guard_verify");
      healthy = options_.protection->Verify(probe.ctx);
      EndStep(verify_step, healthy ? std::nullopt : std::optional<Error>(healthy.error()));
    }
    if (healthy && !probe.ctx.Done() && !ctx.Done() && engine->Running()) {
      if (MarkHealthy(generation)) return {engine, std::nullopt};
      return {engine, Error("vuru_power_changed_during_restart")};
    }
    if (vantora::Status waited = SleepFor(ctx, kReprobeWait); !waited) {
      return {engine, waited.error()};
    }
  }
}

}  // namespace vantora::vuru
