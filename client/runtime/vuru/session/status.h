// The session's status record and its JSON document, the one view of the session that the user
// interface reads (member order and omissions are part of the format).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/vuru/session/connection_trace.h"

namespace vantora::vuru {

// The session states. `protected` is only ever reported, never stored.
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStatePreparing = "preparing";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateUnhealthy = "unhealthy";
inline constexpr std::string_view kStateReconnecting = "reconnecting";
inline constexpr std::string_view kStateDegraded = "degraded";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateStopping = "stopping";
inline constexpr std::string_view kStateRecoveryRequired = "recovery_required";
inline constexpr std::string_view kStateProtected = "protected";

struct ConnectionDiagnostics {
  int schema = 1;
  uint64_t attempt = 0;  // round of the connect trace
  WallTime observed_at;
  bool engine_running = false;
  std::vector<ConnectionCheck> checks;        // written as [] when empty
  std::vector<ConnectionCheck> probe_checks;  // left out when empty
};

struct VuruVPNStatus {
  std::string state;
  std::string session_id;
  bool healthy = false;
  std::optional<WallTime> checked_at;
  std::optional<WallTime> connected_since;
  std::optional<int64_t> ping_ms;
  bool cleanup_verified = false;
  bool protection_active = false;
  int reconnect_attempt = 0;
  std::string error;
  std::string error_code;
  std::string error_message;
  std::string details;  // a JSON value from the protection, carried as is; empty for none
  bool strict_mode = false;
  bool fallback_direct = false;
  std::optional<ConnectionDiagnostics> diagnostics;
};

// No session: `idle`, cleanup verified, nothing else set.
VuruVPNStatus IdleRecord();
// The machine cannot be proven clean: `recovery_required` with "vuru_cleanup_unconfirmed".
VuruVPNStatus RecoveryRecord();

// The status document: state, sessionId, healthy, checkedAt, connectedSince, pingMs,
// cleanupVerified, protectionActive, reconnectAttempt, error, errorCode, errorMessage, details,
// strictMode, fallbackDirect, diagnostics; empty optional members left out. Times are RFC 3339
// in the host's local offset.
vantora::json::Writer StatusJson(const VuruVPNStatus& status);
vantora::json::Writer DiagnosticsJson(const ConnectionDiagnostics& diagnostics);

}  // namespace vantora::vuru
