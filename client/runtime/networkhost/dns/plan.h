// The plan of a DNS takeover: the setting found before and the setting put in its place, built
// from observed snapshots and a desired server list, and the restore decision that tells for a
// recorded plan and the live setting whether to write the old setting back, leave it because
// it is back already, or stay away because somebody else owns the setting now.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/networkhost/dns/configuration.h"

namespace vantora::networkhost::dns {

// Kept only in memory.
struct DNSPlan {
  int64_t InterfaceIndex = 0;
  std::vector<DNSSnapshot> Before;  // at most one per family, in input order
  std::vector<netaddr::Address> Desired;

  bool operator==(const DNSPlan&) const = default;
};

// What a takeover records: Desired has Before's interface and family and origin "static".
struct DNSOwnershipPlan {
  DNSConfiguration Before;
  DNSConfiguration Desired;

  bool operator==(const DNSOwnershipPlan&) const = default;
};

// Checks in order: the index (ErrDNSInterfaceInvalid); every desired address usable, at most 8
// (ErrDNSServerInvalid); an empty desired list gives an empty plan without looking further;
// no repeats (ErrDNSServerInvalid); the snapshots of this interface valid, one per family, at
// least one (ErrDNSSnapshotInvalid); each desired address's family among them
// (ErrDNSFamilyMismatch). Snapshots of other interfaces are skipped.
Result<DNSPlan> BuildDNSPlan(int64_t interfaceIndex, const std::vector<netaddr::Address>& desired,
                             const std::vector<DNSSnapshot>& snapshots);

// Before must be a valid configuration; desired a non-empty list that BuildDNSPlan accepts
// against Before alone and that makes a valid static configuration.
Result<DNSOwnershipPlan> BuildDNSOwnershipPlan(const DNSConfiguration& before,
                                               const std::vector<netaddr::Address>& desired);

// Restore decisions. "blocked" never comes as a value: it is the error of DNSRestoreDecision.
inline constexpr std::string_view kDecisionRestore = "restore";
inline constexpr std::string_view kDecisionAlreadyRestored = "already_restored";
inline constexpr std::string_view kDecisionBlocked = "blocked";

// kDecisionAlreadyRestored when `current` is Before again (checked first, so a plan whose
// Before and Desired are equal is never written back); kDecisionRestore when it is Desired;
// else blocked: ErrDNSSnapshotInvalid for an invalid plan or live setting,
// ErrDNSOwnershipConflict for another interface or family, a plan that is not a static
// takeover, or a live setting that is neither.
Result<std::string_view> DNSRestoreDecision(const DNSOwnershipPlan& plan,
                                            const DNSConfiguration& current);

}  // namespace vantora::networkhost::dns
