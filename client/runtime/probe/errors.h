// Failure values of the network probes. Each error's text is its failure code.
#pragma once

#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::probe {

inline constexpr std::string_view kRemoteHealthFailed = "remote_health_failed";
inline constexpr std::string_view kHealthUrlMissing = "health_url_missing";
inline constexpr std::string_view kHealthUrlInvalid = "health_url_invalid";
inline constexpr std::string_view kInvalidProfile = "invalid_profile";
inline constexpr std::string_view kRuntimeNotRunning = "runtime_not_running";
inline constexpr std::string_view kSocks5HandshakeFailed = "socks5_handshake_failed";
inline constexpr std::string_view kSocks5TargetInvalid = "socks5_target_invalid";
inline constexpr std::string_view kSocks5ConnectFailed = "socks5_connect_failed";
inline constexpr std::string_view kSocks5ReplyInvalid = "socks5_reply_invalid";
inline constexpr std::string_view kSocks5ConnectCancelled = "socks5_connect_cancelled";
// The loopback listener that was to receive proxy credentials belongs to another process.
inline constexpr std::string_view kProxyListenerNotOwned = "proxy_listener_not_owned";

// The one value every "the remote end did not answer well" outcome returns; the startup wait
// retries only this.
extern const Error ErrRemoteHealthFailed;

}  // namespace vantora::probe
