// The DNS client policy inventory and its guard: four settings of the machine's DNS client
// (smart multi-homed name resolution, LLMNR, the NRPT rule keys of group policy and of the local
// configuration, IPv6 routes into 2000::/3), the one state in which the owned relay can hold the
// machine's name resolution (all four off or absent), and a guard that admits a recovery scope
// only when that state holds before and after the caller's enforcement step and did not change in
// between. Nothing here writes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/ownership.h"
#include "client/runtime/networkhost/dns/policy_errors.h"

namespace vantora::networkhost::dns {

struct DNSPolicyValue {
  bool Present = false;  // the value exists as a REG_DWORD
  uint32_t Value = 0;
  bool operator==(const DNSPolicyValue&) const = default;
};

struct DNSPolicyInventory {
  DNSPolicyValue SmartNameResolution;  // "DisableSmartNameResolution" of the policy key
  DNSPolicyValue Multicast;            // "EnableMulticast" of the policy key
  int64_t GroupRules = 0;              // subkeys of the policy key's DnsPolicyConfig
  int64_t LocalRules = 0;              // subkeys of the local DnsPolicyConfig
  bool IPv6Safe = false;               // no IPv6 route into 2000::/3
  bool operator==(const DNSPolicyInventory&) const = default;
};

struct DNSPolicyReport {
  int64_t Schema = 1;
  std::string Scope = "dns_policy_inventory";
  bool NativeCompatible = false;
  bool EnforcementRequired = true;
  std::vector<std::string> Blockers;
};

inline constexpr std::string_view kBlockerParallelResolution =
    "parallel_name_resolution_not_disabled";
inline constexpr std::string_view kBlockerLLMNR = "llmnr_not_disabled";
inline constexpr std::string_view kBlockerNRPTInvalid = "nrpt_inventory_invalid";
inline constexpr std::string_view kBlockerNRPTOverride = "nrpt_override_present";
inline constexpr std::string_view kBlockerIPv6Egress = "unmanaged_ipv6_egress";

// Fills `out` in order; the first failure returns at once with the rest zero. A missing key or
// value is a finding; another registry failure, a value that is not a REG_DWORD and more than
// 1024 rule keys are ErrDNSPolicyUnconfirmed; a route table failure comes back as it is; an
// ended context gives its own error.
Status SnapshotWindowsDNSPolicy(const Context& ctx, DNSPolicyInventory& out);
using DNSPolicyReader = std::function<Status(const Context& ctx, DNSPolicyInventory& out)>;

DNSPolicyReport EvaluateDNSPolicyInventory(const DNSPolicyInventory& inventory);

using DNSPolicyEnforcement = std::function<Status(const Context& ctx, const DNSRecoveryScope&)>;

// Read, evaluate, enforce, read again; admits only two equal compatible inventories. Refusals
// are ErrDNSPolicyUnconfirmed; the reader's, the enforcement's and the context's errors come
// back as they are.
Status guardDNSPolicy(const Context& ctx, const DNSRecoveryScope& scope,
                      const DNSPolicyReader& snapshot, const DNSPolicyEnforcement& enforce);

using DNSPolicyAdmission = std::function<Status(const Context& ctx, const DNSRecoveryScope&)>;
// The guard over SnapshotWindowsDNSPolicy with `enforce`; ErrDNSPolicyUnconfirmed without it.
Result<DNSPolicyAdmission> BuildWindowsDNSPolicyAdmission(DNSPolicyEnforcement enforce);

}  // namespace vantora::networkhost::dns
