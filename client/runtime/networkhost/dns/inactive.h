// Retirement of an absent adapter's DNS: when the tunnel adapter has vanished with its DNS
// journals still on disk, decides from an inactive-DNS reader whether the journaled interface
// is really gone, and removes each journal only when what the interface left in the registry is
// the recorded "before" (or nothing, when "before" had no servers of its own). Never writes a
// DNS setting.
#pragma once

#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/inactive_reader.h"
#include "client/runtime/networkhost/dns/journal_record.h"
#include "client/runtime/networkhost/dns/ownership.h"
#include "client/runtime/networkhost/dns/recovery.h"

namespace vantora::networkhost::dns {

inline constexpr std::string_view kScopeInactiveDNSRetirement = "inactive_dns_retirement";

// Whether the journaled interface of the set is gone: false without a reader or without any
// journal; every journal must belong to the scope (else ErrDNSOwnershipConflict) and every
// observation must agree about absence (else ErrDNSOwnershipConflict). Load and reader errors
// come back unchanged, with false.
Result<bool> dnsTargetsInactive(const Context& ctx, const DNSRecoveryScope& scope,
                                const std::vector<DNSRecoveryTarget>& targets,
                                const InactiveDNSReader& observe);

// OK when the snapshot proves the record's change gone with its interface: the interface is
// absent (else ErrDNSOwnershipConflict) and its leftover setting is "before" (a leftover still
// showing "desired" is ErrRecoveryPending, another one the restore decision's error), or there
// is no leftover and "before" was automatic without servers (else ErrRecoveryBlocked).
Status inactiveDNSRestored(const DNSRecoveryRecord& record, const InactiveDNSSnapshot& snapshot);

// Retires the set's journals after an admission pass that changes nothing. Blockers:
// "inactive_scope_invalid", "inactive_targets_invalid", "lifecycle_not_exclusive", "cancelled",
// "journal_unreadable", "inactive_scope_conflict", "inactive_snapshot_unavailable",
// "persisted_dns_unresolved", "journal_changed", "inactive_retirement_unconfirmed". Targets need
// no mutator.
DNSRecoveryOutcome<DNSRecoverySetReport> RetireInactiveDNSSet(
    const Context& ctx, const DNSRecoveryScope& scope,
    const std::vector<DNSRecoveryTarget>& targets, const InactiveDNSReader& observe,
    const DNSAcquire& acquire);

}  // namespace vantora::networkhost::dns
