// Managed starts with the owned DNS relay: the tunnel adapter's only IPv4 DNS server becomes the
// loopback relay on 127.0.0.1, which sends every query as DNS-over-HTTPS through an
// authenticated loopback ingress the engine itself opens on a dedicated port, so names are
// resolved only through the proxy server. Optionally the managed egress filter is built for the
// engine, its endpoint and its transport's protocol; under persistent protection it lives in the
// crash guard, opens its start-up permit before the engine starts and is started once the routes
// exist, and the DNS policy (mode 0: the caller's admission inside the policy guard; mode 1: the
// v1 policy over the filter's DNS barrier) is proven before and after the DNS is switched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/managedtun/dns_stop.h"
#include "client/runtime/managedtun/native.h"
#include "client/runtime/managedtun/pipeline.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/dns/barrier_policy.h"
#include "client/runtime/networkhost/dns/policy.h"
#include "client/runtime/networkhost/dns/readiness.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/profile/profile.h"

namespace vantora::managedtun {

inline constexpr std::string_view kDNSIngressEntropyFailed = "dns_ingress_entropy_failed";

enum class ManagedDNSPolicyMode : uint8_t { kAdmission = 0, kWindowsV1 = 1 };

struct ManagedDNSRelayConfiguration {
  bool Enabled = false;
  std::string URL;
  netaddr::Address Bootstrap;
  networkhost::dns::DNSResolverProbe Probe;
  networkhost::dns::DNSPolicyEnforcement AdmitPolicy;
  uint8_t PolicyMode = 0;
  std::shared_ptr<networkhost::egress::ManagedTrafficFilter> Filtering;
  bool NativeFiltering = false;
  std::filesystem::path FilterJournalPath;
  std::shared_ptr<networkhost::crashguard::CrashGuardJournal> CrashGuardJournal;
  bool PersistentProtection = false;
  netaddr::Address HealthBootstrap;
  std::shared_ptr<networkhost::ownership::NetworkOwnerLease> NetworkOwner;
  // Trust for the DNS-over-HTTPS client and the health checks; the system's roots when empty.
  ManagedStartOptions Options;
};

// The managed filter's DNS barrier for a DNS scope.
networkhost::dns::DNSScopedCheck ManagedFilterDNSBarrier(
    std::shared_ptr<networkhost::egress::ManagedWFPFilter> filter);

// The verify of a new v1 policy over the filter's barrier and the system's observation reader;
// dns_policy_unconfirmed without a filter that holds its owner lease, crash guard journal and
// intent journal.
Result<networkhost::dns::DNSScopedCheck> buildWindowsV1DNSPolicy(
    std::shared_ptr<networkhost::egress::ManagedWFPFilter> filter);

// 24 random bytes as 32 URL-safe base64 characters without padding; the bytes are wiped.
Result<std::string> newDNSIngressPassword();

struct ManagedFilterEndpoint {
  std::filesystem::path engine_path;
  netaddr::Address endpoint;
  uint16_t port = 0;
  uint8_t protocol = 0;
};

// The engine's path in `engines`, the endpoint with the server port and the transport's IP
// protocol (hysteria2 over UDP for mihomo and sing-box, xhttp-reality over TCP for mihomo,
// direct over TCP for nimbar); traffic_filter_unconfirmed for a relative folder, an endpoint
// that is not global unicast IPv4, a bad port or any other engine and transport.
Result<ManagedFilterEndpoint> managedFilterEndpoint(const profile::Profile& profile,
                                                    const netaddr::Address& endpoint,
                                                    const std::filesystem::path& engines);

struct PreparedDNSRelay {
  ManagedDependencies deps;
  ManagedDNSStopBinding binding;
};

// Validates the configuration and builds the relay, the filter and the apply configuration into
// the table and the binding; nothing runs yet.
Result<PreparedDNSRelay> prepareManagedDNSRelay(ManagedDependencies deps,
                                                ManagedDNSStopBinding binding,
                                                ManagedDNSRelayConfiguration configuration,
                                                int64_t dns_port, const std::string& password,
                                                bool nimbar, const ManagedFilterEndpoint& filter);

// For mihomo and sing-box profiles; preparation failures carry the stage dns_prepare or
// dns_bind.
ManagedStart StartManagedProfileWithDNSRelay(const Context& ctx, const profile::Profile& profile,
                                             const netaddr::Address& endpoint, int64_t health_port,
                                             int64_t dns_port, const std::filesystem::path& engines,
                                             const std::filesystem::path& work_root,
                                             const std::filesystem::path& journal_path,
                                             const ManagedDNSStopBinding& binding,
                                             const ManagedDNSRelayConfiguration& configuration);

// For Nimbar profiles: the chain's bridge carries the DNS ingress; invalid_profile unless the
// engine is nimbar, the SOCKS and health ports lie in 1 to 65535 and the three ports differ.
// Preparation failures come back unwrapped.
ManagedStart StartManagedNimbarProfileWithDNSRelay(
    const Context& ctx, const profile::Profile& profile, const netaddr::Address& endpoint,
    int64_t socks_port, int64_t health_port, int64_t dns_port, const std::filesystem::path& engines,
    const std::filesystem::path& work_root, const std::filesystem::path& journal_path,
    const ManagedDNSStopBinding& binding, const ManagedDNSRelayConfiguration& configuration);

}  // namespace vantora::managedtun
