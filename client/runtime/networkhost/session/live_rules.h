// The rules a running route session's live checks apply to what they read: its own journal
// record, the journal on disk and the route table. They change nothing and take no locks; the
// session decides when to read and under which lock.
#pragma once

#include <optional>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/inventory/rows.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/routes/bound_route.h"

namespace vantora::networkhost::session {

// The session's record describes a settled, active schema-2 session: every checkpoint is
// "applied" or "keep". Anything else is ErrRecoveryBlocked.
Status CheckRecordSettled(const recovery::RecoveryRecord& record);

// The journal on disk is exactly the session's record; absent or different is ErrRecoveryStale.
Status CheckJournalUnchanged(const std::optional<recovery::RecoveryRecord>& on_disk,
                             const recovery::RecoveryRecord& own);

// Every row passes the table row rule (its error), and each journaled route is in `table`
// exactly once with its identity and a matching interface GUID; a missing or duplicated route
// is ErrRouteOwnershipUncertain.
Status CheckRoutesPresentOnce(const std::vector<routes::BoundRoute>& journaled,
                              const std::vector<inventory::ExistingRoute>& table);

}  // namespace vantora::networkhost::session
