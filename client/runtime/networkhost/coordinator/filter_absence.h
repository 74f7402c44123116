// The egress filter absence audit: proves from a fresh, read-only view of the filtering platform
// that nothing an egress filter intent record names is left, and, for a filter laid over the
// crash guard, that the guard is either still whole or gone altogether. It changes nothing in the
// firewall or on disk.
#pragma once

#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"

namespace vantora::networkhost::coordinator {

inline constexpr std::string_view kFilterAuditSessionName = "Vantora egress retirement audit";

// OK when none of the record's rules is installed and, without a guard, none of its provider,
// sublayer or their rules either; with a guard, only when that guard is installed complete, or
// when none of its objects is installed (then its provider, sublayer and their rules are checked
// as a filter of its own). A guard only partly installed or in conflict fails the audit.
// ErrRecoveryInvalid for an invalid record, the context's error when it ends, a failed begin or
// guard inspection as it is, every other failure ErrTrafficFilterUnconfirmed.
Status auditDynamicTrafficFilterAbsent(const Context& ctx,
                                       const filter::TrafficFilterRecoveryRecord& record);

// The audit as recovery callers take it (the egress filter journal's clear audit).
Status SnapshotDynamicTrafficFilterAbsence(const Context& ctx,
                                           const filter::TrafficFilterRecoveryRecord& record);

}  // namespace vantora::networkhost::coordinator
