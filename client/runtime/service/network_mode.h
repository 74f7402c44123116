// The network mode of the host: "legacy" outside the service; as the service host it follows
// the opt-in marker files an administrator places in the install folder. The service wrapper and
// the host assembly both select it at start and refuse to start on an error.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/filesec/security_descriptor.h"

namespace vantora::service {

inline constexpr std::string_view kModeLegacy = "legacy";
inline constexpr std::string_view kModeManagedExperiment = "managed_experiment";
inline constexpr std::string_view kModeTrackedProxy = "tracked_proxy";
inline constexpr std::string_view kModeProtectedTun = "protected_tun";

inline const Error ErrServiceNetworkModeUnconfirmed{"service_network_mode_unconfirmed"};
inline const Error ErrProtectedTunIntentUntrusted{"protected_tun_intent_untrusted"};
inline const Error ErrConflictingNetworkExperiments{"conflicting_network_experiments"};
inline const Error ErrProtectedTunNativePolicyAcceptanceRequired{
    "protected_tun_native_policy_acceptance_required"};

inline constexpr std::string_view kManagedTunMarkerFile = "managed-tun.allow";
inline constexpr std::string_view kTrackedProxyMarkerFile = "tracked-proxy.allow";
inline constexpr std::string_view kProtectedTunMarkerFile = "protected-tun.allow";
inline constexpr std::string_view kManagedTunMarker = "VANTORA_MANAGED_TUN_EXPERIMENTAL_V1";
inline constexpr std::string_view kTrackedProxyMarker = "VANTORA_TRACKED_PROXY_EXPERIMENTAL_V1";
inline constexpr std::string_view kProtectedTunMarker = "VANTORA_PROTECTED_TUN_EXPERIMENTAL_V1";

// Whether a file or folder placed by an administrator may be believed.
using TrustPredicate = std::function<bool(const std::filesystem::path&)>;
using OptInProbe = std::function<bool()>;
using ProtectedOptInProbe = std::function<Result<bool>()>;

// The native policy acceptance of the protected mode: whether the machine's policy admits a
// protected deployment. This build has none: an empty acceptance refuses with a new
// protected_tun_native_policy_acceptance_required, and the product passes none.
using NativePolicyAcceptance = std::function<Status()>;

struct NetworkBootstrap {
  std::string mode;            // empty in every error case except the protected mode's
  std::optional<Error> error;  // a start is refused when set
};

// Not the service: legacy. A missing probe: service_network_mode_unconfirmed. Then the
// protected probe (an error: protected_tun_intent_untrusted), the managed and the tracked
// probe; two or three accepted: conflicting_network_experiments; protected alone: that mode,
// with the admission's error (without an acceptance:
// protected_tun_native_policy_acceptance_required).
NetworkBootstrap resolveServiceNetworkBootstrap(bool service, const OptInProbe& managed,
                                                const OptInProbe& tracked,
                                                const ProtectedOptInProbe& protected_probe,
                                                const NativePolicyAcceptance& acceptance = {});

inline const Error ErrServiceNetworkModeInvalid{"service_network_mode_invalid"};

// The admission of a network mode: "legacy", "tracked_proxy" and "managed_experiment" pass;
// "protected_tun" is the native policy acceptance's answer, a refusal without one
// (protected_tun_native_policy_acceptance_required); anything else is
// service_network_mode_invalid. The mode choice and the protected parent's authority use it.
Status admitServiceNetworkBootstrap(std::string_view mode,
                                    const NativePolicyAcceptance& acceptance = {});

// Folder and file trusted, the whole file (trimmed) is the managed marker text.
bool managedTunOptInWithTrust(const std::filesystem::path& folder, const TrustPredicate& trust);
// Folder and file trusted, at most 128 bytes, trimmed content the tracked marker text.
bool trackedProxyOptInWithTrust(const std::filesystem::path& folder, const TrustPredicate& trust);
// No file: false. Otherwise a regular file of 1 to 128 bytes, no link on it or on any folder up
// to the root, trusted before and after a read that sees the same unchanged file, holding the
// marker text alone or followed by "\n" or "\r\n"; anything else is
// protected_tun_intent_untrusted.
Result<bool> protectedTunOptInWithTrust(const std::filesystem::path& folder,
                                        const TrustPredicate& trust);

// The owner and access list of the file or folder (not followed when a link) pass
// trustedManagedOptInDescriptor; unreadable security is untrusted.
bool trustedManagedOptInPath(const std::filesystem::path& path);
// Owner LocalSystem or Administrators, an access list that is not null, and no allow entry
// granting any right of 0x500d0156 to anyone else (inheritance flags are not considered).
bool trustedManagedOptInDescriptor(const platform::SecurityDescriptor& descriptor);
bool trustedManagedSID(std::string_view sid);

// The mode for the install folder with the marker trust rule: "legacy", "managed_experiment",
// "tracked_proxy", or "protected_tun" when `acceptance` admits it; or the selection's error.
Result<std::string> SelectNetworkMode(bool service, const std::filesystem::path& install_folder,
                                      const NativePolicyAcceptance& acceptance = {});

}  // namespace vantora::service
