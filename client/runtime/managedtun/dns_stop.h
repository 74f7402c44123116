// Managed starts that own DNS: before the pipeline runs, prepareManagedDNSStop proves that the
// session may own DNS at all (its id is the lifecycle's active session, its targets are sound and
// no journal of an earlier session is left) and fills two hooks of the hook table:
// - bindResources (stage resources_bind): the session's teardown takes its own lifecycle lease,
//   restores or retires every DNS change the session journaled, and keeps the adapter intent
//   while a DNS journal is left;
// - activateDNS (stage dns_activate), only with an apply configuration: starts the local resolver
//   and the traffic filter, points the tunnel adapter's DNS at the desired servers as one
//   journaled set, and rebuilds the session's recovery check and health so that they prove the
//   DNS state too.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/managedtun/native.h"
#include "client/runtime/managedtun/pipeline.h"
#include "client/runtime/networkhost/dns/apply_set.h"
#include "client/runtime/networkhost/dns/inactive_reader.h"
#include "client/runtime/networkhost/dns/owned_resolver.h"
#include "client/runtime/networkhost/dns/ownership.h"
#include "client/runtime/networkhost/egress/managed_filter.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/profile/profile.h"

namespace vantora::managedtun {

struct DNSDesiredFamily {
  networkhost::dns::DNSFamily Family;
  std::vector<netaddr::Address> Servers;
};

using DNSReadinessForScope = std::function<Result<networkhost::dns::DNSApplyReadiness>(
    const networkhost::dns::DNSRecoveryScope&,
    std::shared_ptr<networkhost::dns::OwnedDNSResolver>)>;

struct ManagedDNSApplyConfiguration {
  bool Enabled = false;
  std::vector<DNSDesiredFamily> Families;
  networkhost::dns::DNSApplyReadiness Readiness;
  std::shared_ptr<networkhost::dns::OwnedDNSResolver> Resolver;
  std::shared_ptr<networkhost::egress::ManagedTrafficFilter> Filtering;
  DNSReadinessForScope ReadinessForScope;
};

struct ManagedDNSStopBinding {
  std::shared_ptr<networkhost::ownership::NetworkLifecycle> Lifecycle;
  std::string SessionID;
  std::vector<networkhost::dns::DNSRecoveryTarget> Targets;  // 1 or 2 families
  std::shared_ptr<ManagedDNSApplyConfiguration> Apply;       // none: restore only
  networkhost::dns::InactiveDNSReader InactiveDNS;
  std::shared_ptr<networkhost::filter::TrafficFilterJournal> FilterJournal;
};

// The session scope of a route journal record and an adapter intent.
networkhost::dns::DNSRecoveryScope managedDNSScope(
    const networkhost::recovery::RecoveryRecord& record,
    const networkhost::recovery::AdapterIntent& intent);

// Reads only: opens the route journal, lets the recovery gate over every journal of the binding
// decide (recovery_required when one holds a record), checks the apply configuration and sets
// bindResources and (with something to apply) activateDNS. recovery_record_invalid for a binding
// or table that breaks a rule; the journal's and the gate's own errors as they are.
Result<ManagedDependencies> prepareManagedDNSStop(const Context& ctx, ManagedDependencies deps,
                                                  const std::filesystem::path& journal_path,
                                                  const ManagedDNSStopBinding& binding);

// The native table with the DNS hooks for a mihomo or sing-box profile; preparation errors come
// back unwrapped.
ManagedStart StartManagedProfileWithDNSStop(const Context& ctx, const profile::Profile& profile,
                                            const netaddr::Address& endpoint, int64_t port,
                                            const std::filesystem::path& engines,
                                            const std::filesystem::path& work_root,
                                            const std::filesystem::path& journal_path,
                                            const ManagedDNSStopBinding& binding,
                                            const ManagedStartOptions& options = {});

// For Nimbar profiles, over the chain's table without a DNS ingress: invalid_profile unless the
// engine is nimbar and the SOCKS and health ports lie in 1 to 65535 and differ; preparation
// errors come back unwrapped.
ManagedStart StartManagedNimbarProfileWithDNSStop(
    const Context& ctx, const profile::Profile& profile, const netaddr::Address& endpoint,
    int64_t socks_port, int64_t health_port, const std::filesystem::path& engines,
    const std::filesystem::path& work_root, const std::filesystem::path& journal_path,
    const ManagedDNSStopBinding& binding, const ManagedStartOptions& options = {});

}  // namespace vantora::managedtun
