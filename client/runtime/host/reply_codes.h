// Reply codes the control server writes itself and the errors of building a server. The
// families it hands methods to (VPN session, network methods, operations) add their own.
#pragma once

#include <string_view>

namespace vantora::host::codes {

// Sent when the request cannot be read or decoded or breaks a size or schema limit. The reply then
// carries no request id or host epoch.
inline constexpr std::string_view kInvalidRequest = "invalid_request";
// The reply to a wrong token carries the request id but not the host epoch.
inline constexpr std::string_view kUnauthorized = "unauthorized";
// Sent under strict shutdown once the root context is cancelled, after the token has been checked.
inline constexpr std::string_view kHostStopping = "host_stopping";
// Also covers a request that gives no epoch where the method or mode needs one.
inline constexpr std::string_view kHostEpochMismatch = "host_epoch_mismatch";
// This code and the next refuse the same set of older methods; the server's mode decides which of
// the two is sent.
inline constexpr std::string_view kTrackedLifecycleRequired = "tracked_lifecycle_required";
inline constexpr std::string_view kManagedTunLifecycleRequired = "managed_tun_lifecycle_required";
// Also the answer to a VPN session method when the controller has no session, so the client cannot
// tell that from an unknown name.
inline constexpr std::string_view kMethodNotFound = "method_not_found";
inline constexpr std::string_view kUnexpectedParams = "unexpected_params";
inline constexpr std::string_view kHostIdentityUnavailable = "host_identity_unavailable";
inline constexpr std::string_view kProfileStoreUnavailable = "profile_store_unavailable";
inline constexpr std::string_view kProfileNotFound = "profile_not_found";
inline constexpr std::string_view kInvalidProfile = "invalid_profile";
inline constexpr std::string_view kProfileListFailed = "profile_list_failed";
inline constexpr std::string_view kEngineRejectedProfile = "engine_rejected_profile";
inline constexpr std::string_view kUpdateParamsNotAllowed = "update_params_not_allowed";
inline constexpr std::string_view kInteractiveSessionRequired = "interactive_session_required";
inline constexpr std::string_view kUpdateRejected = "update_rejected";
inline constexpr std::string_view kUpdateStatusUnavailable = "update_status_unavailable";
inline constexpr std::string_view kStopFailed = "stop_failed";
inline constexpr std::string_view kInvalidSessionId = "invalid_session_id";
inline constexpr std::string_view kStopSessionFailed = "stop_session_failed";
inline constexpr std::string_view kTunProfileRequired = "tun_profile_required";
inline constexpr std::string_view kTunRequiresExplicitCommand = "tun_requires_explicit_command";
inline constexpr std::string_view kInvalidOperationId = "invalid_operation_id";
inline constexpr std::string_view kGuardUnavailable = "guard_unavailable";
inline constexpr std::string_view kEngineStartFailed = "engine_start_failed";
inline constexpr std::string_view kConnectFailed = "connect_failed";
inline constexpr std::string_view kNetworkDiagnosticFailed = "network_diagnostic_failed";
inline constexpr std::string_view kManagedTunControlUnavailable = "managed_tun_control_unavailable";

// Building a server.
inline constexpr std::string_view kHostInitializationUnconfirmed =
    "host_initialization_unconfirmed";
// The listener is not a pipe and its host is none of the three accepted loopback spellings.
inline constexpr std::string_view kLoopbackListenerRequired = "loopback_listener_required";
// Also returned when the initialiser succeeded but its time budget had already run out.
inline constexpr std::string_view kProxyRecoveryInitializationUnconfirmed =
    "proxy_recovery_initialization_unconfirmed";
inline constexpr std::string_view kManagedTunInitializationUnconfirmed =
    "managed_tun_initialization_unconfirmed";
inline constexpr std::string_view kTrackedShutdownUnconfirmed = "tracked_shutdown_unconfirmed";
// Shared by every failed step of a strict close, by a refused PreparedIdentity, and by Serve when
// it cannot reject a late connection.
inline constexpr std::string_view kStrictHostShutdownUnconfirmed =
    "strict_host_shutdown_unconfirmed";
// Serve returns this before accepting anything, when the strict shutdown state does not let it
// begin.
inline constexpr std::string_view kStrictHostServeUnavailable = "strict_host_serve_unavailable";

}  // namespace vantora::host::codes
