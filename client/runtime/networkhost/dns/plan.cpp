/*
 * Builds the plan of a DNS takeover and later decides from it whether the old setting may be
 * written back. BuildDNSOwnershipPlan passes one family's setting through BuildDNSPlan for the
 * server and family rules, then validates the static result as a whole. DNSRestoreDecision
 * compares such a plan with the live setting. The functions share no state and change no system
 * setting; a refusal comes back as an error, never as a partial plan.
 */
#include "client/runtime/networkhost/dns/plan.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "client/runtime/networkhost/dns/errors.h"

namespace vantora::networkhost::dns {

Result<DNSPlan> BuildDNSPlan(int64_t interfaceIndex, const std::vector<netaddr::Address>& desired,
                             const std::vector<DNSSnapshot>& snapshots) {
  if (!validInterfaceIndex(interfaceIndex)) return ErrDNSInterfaceInvalid;
  for (const netaddr::Address& server : desired) {
    if (server.IsUnspecified() || server.IsMulticast()) return ErrDNSServerInvalid;
  }
  if (desired.size() > kMaxDNSServers) return ErrDNSServerInvalid;
  DNSPlan plan;
  plan.InterfaceIndex = interfaceIndex;
  if (desired.empty()) return plan;
  // Looks only at the servers before position i, so the range is empty for i = 0. The size check
  // above keeps this quadratic scan short.
  for (size_t i = 0; i < desired.size(); ++i) {
    if (std::find(desired.begin(), desired.begin() + i, desired[i]) != desired.begin() + i) {
      return ErrDNSServerInvalid;
    }
  }
  for (const DNSSnapshot& snapshot : snapshots) {
    if (snapshot.InterfaceIndex != interfaceIndex) continue;
    if (Status s = validateDNSSnapshot(snapshot); !s) return s.error();
    // plan.Before holds only accepted snapshots of this interface, so one of another index never
    // counts as a second of its family.
    for (const DNSSnapshot& earlier : plan.Before) {
      if (earlier.Family == snapshot.Family) return ErrDNSSnapshotInvalid;
    }
    plan.Before.push_back(snapshot);
  }
  if (plan.Before.empty()) return ErrDNSSnapshotInvalid;
  for (const netaddr::Address& server : desired) {
    const std::string_view family = server.Is4() ? kFamilyIPv4 : kFamilyIPv6;
    const bool observed = std::any_of(plan.Before.begin(), plan.Before.end(),
                                      [&](const DNSSnapshot& s) { return s.Family == family; });
    if (!observed) return ErrDNSFamilyMismatch;
  }
  plan.Desired = desired;
  return plan;
}

Result<DNSOwnershipPlan> BuildDNSOwnershipPlan(const DNSConfiguration& before,
                                               const std::vector<netaddr::Address>& desired) {
  if (Status s = validateDNSConfiguration(before); !s) return s.error();
  if (desired.empty()) return ErrDNSServerInvalid;
  // With `before` as the sole snapshot, a server of the other family ends as ErrDNSFamilyMismatch.
  auto checked = BuildDNSPlan(before.InterfaceIndex, desired,
                              {{before.InterfaceIndex, before.Family, before.Servers}});
  if (!checked) return checked.error();
  DNSConfiguration wanted = before;
  wanted.Origin = std::string(kOriginStatic);
  wanted.Servers = desired;
  // Catches what BuildDNSPlan lets through: IPv4-mapped and zoned servers.
  if (Status s = validateDNSConfiguration(wanted); !s) return s.error();
  return DNSOwnershipPlan{.Before = before, .Desired = std::move(wanted)};
}

Result<std::string_view> DNSRestoreDecision(const DNSOwnershipPlan& plan,
                                            const DNSConfiguration& current) {
  // Validation comes before any comparison, so a malformed row reports its own error instead of an
  // ownership conflict.
  for (const DNSConfiguration* row : {&plan.Before, &plan.Desired, &current}) {
    if (Status s = validateDNSConfiguration(*row); !s) return s.error();
  }
  if (!sameDNSIdentity(plan.Before, plan.Desired) || !sameDNSIdentity(plan.Before, current) ||
      plan.Desired.Origin != kOriginStatic) {
    return ErrDNSOwnershipConflict;
  }
  if (sameDNSConfiguration(current, plan.Before)) return kDecisionAlreadyRestored;
  if (sameDNSConfiguration(current, plan.Desired)) return kDecisionRestore;
  return ErrDNSOwnershipConflict;
}

}  // namespace vantora::networkhost::dns
