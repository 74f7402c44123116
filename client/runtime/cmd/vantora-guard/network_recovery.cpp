/*
 * Hands the coordinator the system's own readers and mutators together with journals the caller
 * has already opened, then runs one recovery over them. The journals are shared objects, so the
 * recovery works on the same ones a release puts behind its gate. Nothing is kept here between
 * calls.
 */
#include "client/runtime/cmd/vantora-guard/network_recovery.h"

#include <memory>

#include "client/runtime/networkhost/coordinator/filter_absence.h"
#include "client/runtime/networkhost/coordinator/owned_recovery.h"
#include "client/runtime/networkhost/dns/inactive_system.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/routesteps/mutator.h"

namespace vantora::guardtool {

namespace {

namespace coordinator = networkhost::coordinator;
namespace dns = networkhost::dns;

}  // namespace

Status RecoverOwnedNetworkBeforeRelease(const Context& ctx, const OwnedNetworkJournals& journals) {
  coordinator::OwnedNetworkRecoveryDependencies deps;
  deps.Lifecycle = journals.lifecycle;
  deps.Routes = journals.routes;
  deps.RouteRead = std::make_shared<networkhost::routes::SystemRouteMutator>();
  deps.Interfaces = networkhost::inventory::SnapshotLabInterfaces;
  // One mutator serves both address families. The two targets differ just in family name and
  // journal, so a recorded IPv4 setting is reconciled against its own journal.
  auto mutator = std::make_shared<dns::SystemDNSMutator>();
  deps.DNS = {dns::DNSRecoveryTarget{"ipv4", journals.dns_ipv4, mutator},
              dns::DNSRecoveryTarget{"ipv6", journals.dns_ipv6, mutator}};
  deps.InactiveDNS = dns::SnapshotInactiveDNS;
  deps.Filter = journals.filter;
  deps.FilterAbsent = coordinator::SnapshotDynamicTrafficFilterAbsence;
  // Only the outcome counts here: the tool prints its own report, not the coordinator's.
  return coordinator::RecoverOwnedNetwork(ctx, deps, /*allowDNSRestore=*/true).status;
}

}  // namespace vantora::guardtool
