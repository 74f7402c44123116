// Managed egress health: a managed TUN session counts as up only once a real GET of the
// profile's health URL has gone out through the engine's local authenticated HTTP proxy and come
// back with a success status. A failed check says how far the exchange got and what kind of
// failure ended it, so a start can tell an engine still coming up from a broken path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/profile/profile.h"

namespace vantora::managedtun {

inline constexpr std::string_view kManagedEgressFailed = "managed_egress_failed";
inline constexpr std::string_view kManagedHealthURLRequired = "managed_health_url_required";
inline constexpr std::string_view kManagedHealthURLInvalid = "managed_health_url_invalid";
inline constexpr std::string_view kManagedProbeTargetUnavailable =
    "managed_probe_target_unavailable";
inline constexpr auto kManagedHealthBudget = std::chrono::seconds(8);
inline constexpr auto kStartupHealthBudget = std::chrono::seconds(8);
inline constexpr auto kStartupHealthRetry = std::chrono::milliseconds(100);
// The user of the engine's local proxy.
inline constexpr std::string_view kLoopbackProxyUser = "vantora";

inline constexpr std::string_view kFailureTLSRecordHeader = "tls_record_header";
inline constexpr std::string_view kFailureCertificate = "certificate_verification";
inline constexpr std::string_view kFailureSocket = "socket";
inline constexpr std::string_view kFailureEndOfStream = "end_of_stream";
inline constexpr std::string_view kFailureContextOrTimeout = "context_or_timeout";
inline constexpr std::string_view kFailureOther = "other";

// How far one health exchange got.
struct ManagedHealthProgress {
  bool ProxyDialStarted = false;
  bool ProxyConnected = false;
  int ProxyStatus = 0;  // the proxy's answer to CONNECT (https only)
  bool TLSStarted = false;
  bool TLSComplete = false;
  int HTTPStatus = 0;  // a response that was no success
  bool Canceled = false;
  bool Timeout = false;
  bool EndOfStream = false;
  std::string FailureKind;
  uint32_t SocketCode = 0;  // the system's socket error number, for kind "socket"
  bool NonTLSHTTP = false;  // the health server spoke plain HTTP where TLS was expected

  friend bool operator==(const ManagedHealthProgress&, const ManagedHealthProgress&) = default;
};

// {"proxyDialStarted","proxyConnected","proxyStatus"?,"tlsStarted","tlsComplete",
// "httpStatus"?,"canceled","timeout","endOfStream","failureKind"?,"socketCode"?,"nonTLSHTTP"}.
vantora::json::Writer ManagedHealthProgressJSON(const ManagedHealthProgress& progress);

// The error of a failed check: its text is always managed_egress_failed, the progress is kept in
// its chain.
Error managedHealthError(const ManagedHealthProgress& progress);

// The progress of a failed check when `error` is or wraps one; nothing otherwise.
std::optional<ManagedHealthProgress> ManagedHealthFailureProgress(const Error& error);

// A health URL, and a password for the proxy: managed_health_url_required without a URL;
// invalid_profile without a password or for a URL the health host rule refuses.
Status managedHealthPolicy(const profile::Profile& profile);

// The trust and the listener owner a check uses besides the profile and the port.
struct ManagedEgressOptions {
  // The process that must hold the proxy's port before the credentials go out (0: unchecked).
  platform::ProcessId listener_owner = 0;
  // The one set of roots to trust (PEM); the system's roots when absent.
  std::optional<std::string> trusted_roots_pem;
};

// One GET of the health URL through the proxy on 127.0.0.1:`port` as user "vantora" with the
// profile's password, within 8 s. A 2xx answer passes (the caller's context is asked once
// more); a transport failure or another status is managed_egress_failed with its progress;
// proxy_listener_not_owned when another process holds the port.
Status checkManagedEgress(const Context& ctx, const profile::Profile& profile, int64_t port,
                          const ManagedEgressOptions& options = {});

// The same with the TLS connection pinned to `bootstrap` (a public IPv4 address) at the URL's
// port, the request still naming the URL's host; https only. managed_probe_target_unavailable
// for a bad port, bootstrap address, profile or URL.
Status checkPinnedManagedEgressRoots(const Context& ctx, const profile::Profile& profile,
                                     int64_t port, const netaddr::Address& bootstrap,
                                     const ManagedEgressOptions& options = {});

// The startup wait: the check within 8 s, repeated every 100 ms only while it fails because a
// connection the proxy had tunnelled was closed or aborted during the TLS handshake and the
// engine still runs. When the time runs out, ends with the last failure of a check that ran to
// its end first, joined with the context's error or the failure of the check it cut short.
Status waitManagedStartupHealth(const Context& ctx,
                                const std::function<Status(const Context&)>& check,
                                const std::function<bool()>& running);

}  // namespace vantora::managedtun
