/*
 * Computes the reported status by copying the stored record under the session lock and correcting
 * the copy against the clock, the protection and the engine. The corrections run in order, so a
 * later one sees the state an earlier one left. The error code and message are worked out last,
 * from the final error.
 */
#include "client/runtime/vuru/session/status_report.h"

#include <optional>
#include <utility>

#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {

StatusReport::StatusReport(SessionCore& core) : core_(core), mu_(core.mu), state_(core.state) {}

VuruVPNStatus StatusReport::Status() {
  std::lock_guard lock(mu_);
  VuruVPNStatus s = state_.status;
  const WallTime now = core_.clock.Now();
  const std::optional<WallTime>& since = state_.reconnecting_since;
  const bool reconnecting_long = since && now - *since > SessionCore::kConnectedSinceGrace;
  if (reconnecting_long && s.state != kStateConnected) {
    s.connected_since.reset();
    // Cleared in the stored record too, so the old start time does not come back once the
    // reconnect is over.
    state_.status.connected_since.reset();
  }
  s.strict_mode = core_.StrictModeForLifecycleLocked();

  const VuruVPNProtection* protection = core_.options.protection.get();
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
    if (s.state == kStateConnected && core_.ProtectionRequiredLocked() && !s.protection_active) {
      s.state = kStateUnhealthy;
      s.healthy = false;
      s.error = "vuru_protection_unconfirmed";
    }
    // Replaces whatever state was chosen above, idle included: a pending guard with no session is
    // reported as protected only if it is active and cleanup is verified.
    if (!state_.engine && !state_.life && protection->Pending()) {
      if (s.protection_active && s.cleanup_verified) {
        s.state = kStateProtected;
      } else {
        s.state = kStateRecoveryRequired;
        s.error = "vuru_protection_unconfirmed";
      }
    }
  }
  const bool engine_running = state_.engine && state_.engine->Running();
  if (s.state == kStateConnected) {
    // A missing check time, or one ahead of the clock, counts as stale. An age of exactly 15
    // seconds is still fresh.
    const bool fresh = s.checked_at && now >= *s.checked_at && now - *s.checked_at <= kFreshness;
    if (!core_.LifeLiveLocked() || !engine_running || !fresh) {
      s.state = kStateUnhealthy;
      s.healthy = false;
      s.error = "vuru_health_stale_or_engine_exited";
    }
  }
  if (s.state != kStateConnected) s.ping_ms.reset();
  // The stored code belongs to the stored error. When a correction has replaced the error, the old
  // code is dropped and the new error serves as its own code below.
  if (s.error != state_.status.error) s.error_code.clear();
  if (!s.error.empty()) {
    if (s.error_code.empty()) s.error_code = s.error;
    s.error_message = connectFailureMessage(s.error_code);
  }
  ConnectionTrace::Snap snap = core_.trace.Snapshot();
  s.diagnostics = ConnectionDiagnostics{.attempt = snap.round,
                                        .observed_at = now,
                                        .engine_running = engine_running,
                                        .checks = std::move(snap.checks),
                                        .probe_checks = state_.last_probe_checks};
  return s;
}

bool StatusReport::Idle() {
  std::lock_guard lock(mu_);
  if (state_.closed || state_.engine || state_.life || !state_.status.cleanup_verified) {
    return false;
  }
  return core_.options.protection == nullptr || !core_.options.protection->Pending();
}

std::string StatusReport::ReconnectParams() {
  std::lock_guard lock(mu_);
  return state_.reconnect_params;
}

}  // namespace vantora::vuru
