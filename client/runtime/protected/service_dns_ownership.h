// The network ownership of the protected service's managed tunnel: the route, DNS and egress
// filter journals of the service data folder, one network lifecycle over them, the managed
// session ownership and the recovery gate, the crash guard controller when the tunnel runs under
// persistent protection, and three operations bound to all of them: the start of one managed
// tunnel session (which takes the tunnel adapter's DNS over per family and journals it), the
// recovery of the owned network, and the audit that nothing owned is left. Every start, stop,
// recovery and audit takes the one lifecycle, so they run one at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "client/runtime/engine/manager/manager.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/managedtun/dns_relay.h"
#include "client/runtime/managedtun/dns_stop.h"
#include "client/runtime/managedtun/experiment.h"
#include "client/runtime/networkhost/coordinator/owned_recovery.h"
#include "client/runtime/networkhost/crashguard/controller.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/networkhost/recovery/gate.h"

namespace vantora::protecteddeploy {

inline constexpr std::string_view kDNSOwnershipNotAdmitted =
    "dns_ownership_experiment_not_admitted";
inline constexpr std::string_view kDNSOwnershipPathsInvalid = "dns_ownership_paths_invalid";
inline constexpr std::string_view kFilterOwnershipPathsInvalid = "filter_ownership_paths_invalid";
inline constexpr std::string_view kNetworkOwnerLeaseRequired = "network_owner_lease_required";
inline constexpr std::string_view kPersistentFilteringRequired = "persistent_filtering_required";
inline constexpr std::string_view kCrashGuardPathInvalid = "crash_guard_path_invalid";
inline constexpr std::string_view kCrashGuardNotAdmitted = "crash_guard_not_admitted";
inline constexpr std::string_view kPersistentEndpointLiteralRequired =
    "persistent_endpoint_literal_required";

// The four managed starters a session start chooses from, by engine and by whether a relay
// configuration is given, and what they need from outside: the loopback ports and the server's
// address. The native ones unless a test watches what a start hands over.
struct ServiceDNSStarters {
  std::function<decltype(managedtun::StartManagedNimbarProfileWithDNSRelay)> NimbarRelay;
  std::function<decltype(managedtun::StartManagedProfileWithDNSRelay)> SingleRelay;
  std::function<decltype(managedtun::StartManagedNimbarProfileWithDNSStop)> NimbarStop;
  std::function<decltype(managedtun::StartManagedProfileWithDNSStop)> SingleStop;
  // How a server name becomes an address when no crash guard blocks the network.
  managedtun::EndpointLookup Lookup;
  // The loopback ports of one start, `count` of them in the order they are handed on.
  std::function<decltype(managedtun::reserveManagedPorts)> ReservePorts;
};
ServiceDNSStarters NativeServiceDNSStarters();

using OwnedNetworkRecovery = std::function<networkhost::coordinator::OwnedNetworkRecoveryResult(
    const Context&, bool allow_dns_restore)>;

// The bundle; see the head of this file.
struct ServiceDNSOwnershipExperiment {
  // Enabled, the session start, and the managed session ownership.
  engine::ExperimentalOwnedTunnelConfiguration Configuration;
  // Over the route journal (with its adapter journal), both DNS journals and the filter journal
  // when there is one.
  std::shared_ptr<const networkhost::recovery::RecoveryGate> Gate;
  // RecoverOwnedNetwork over the bundle's journals under its lifecycle.
  OwnedNetworkRecovery Recover;
  // Only under persistent protection.
  std::shared_ptr<networkhost::crashguard::CrashGuardController> Guard;
  std::shared_ptr<networkhost::ownership::NetworkOwnerLease> Owner;
  // Success only while the owner lease is held, no session is registered and no journal of the
  // bundle exists ("recovery_required" while one does).
  std::function<Status(const Context&)> AuditRetired;
};

// Builds the bundle for the data folder `Vantora` under the ProgramData known folder, whose
// `network.recovery.json` `route_journal` must name (letter case aside). `relay`, when given, is
// completed in place (its filter journal path and crash guard journal) and copied into every
// start. Refusals, first one wins: dns_ownership_experiment_not_admitted (not enabled),
// dns_ownership_paths_invalid, the journals' own errors, filter_ownership_paths_invalid (native
// filtering with a caller's filter or another filter journal path), the ownership's and the
// gate's errors, network_owner_lease_required (persistent protection without a held lease),
// persistent_filtering_required, crash_guard_path_invalid, crash_guard_not_admitted (a crash
// guard journal without persistent protection), the crash guard's own errors.
Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> PrepareServiceDNSExperiment(
    bool enabled, const std::filesystem::path& engines, const std::filesystem::path& work_root,
    const std::filesystem::path& route_journal,
    std::shared_ptr<managedtun::ManagedDNSRelayConfiguration> relay,
    ServiceDNSStarters starters = NativeServiceDNSStarters());

}  // namespace vantora::protecteddeploy
