/*
 * Judges values the caller has already read, returning at the first violation. The record and
 * journal rules look at recovery records, and the route rule compares journaled routes with table
 * rows.
 */
#include "client/runtime/networkhost/session/live_rules.h"

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/routes/classify.h"
#include "client/runtime/networkhost/routes/errors.h"

namespace vantora::networkhost::session {

Status CheckRecordSettled(const recovery::RecoveryRecord& record) {
  if (record.schema != recovery::RecoveryCheckpointSchema ||
      record.state != recovery::kStateActive) {
    return journal::ErrRecoveryBlocked;
  }
  // One unsettled checkpoint is enough to block; an empty list passes.
  for (const recovery::RouteCheckpoint& checkpoint : record.checkpoints) {
    if (checkpoint.stage != recovery::kStageApplied && checkpoint.stage != recovery::kStageKeep) {
      return journal::ErrRecoveryBlocked;
    }
  }
  return OkStatus();
}

Status CheckJournalUnchanged(const std::optional<recovery::RecoveryRecord>& on_disk,
                             const recovery::RecoveryRecord& own) {
  // Presence is tested first because an empty optional must not be dereferenced.
  if (!on_disk.has_value() || *on_disk != own) return journal::ErrRecoveryStale;
  return OkStatus();
}

Status CheckRoutesPresentOnce(const std::vector<routes::BoundRoute>& journaled,
                              const std::vector<inventory::ExistingRoute>& table) {
  // Rows are validated before matching, so a bad row fails the check even if no journaled route
  // concerns it.
  for (const inventory::ExistingRoute& row : table) {
    if (Status s = inventory::validateExistingRoute(row); !s) return s;
  }
  for (const routes::BoundRoute& route : journaled) {
    const routes::routeIdentity wanted = routes::routeIdentityOf(route);
    // Counting continues past the first match to expose duplicates: a route listed twice gives 2,
    // a missing one 0, and both are refused.
    int count = 0;
    for (const inventory::ExistingRoute& row : table) {
      if (routes::routeIdentityOfExisting(row) == wanted &&
          inventory::interfaceIdentityMatches(route.InterfaceID, row.InterfaceID)) {
        ++count;
      }
    }
    if (count != 1) return routes::ErrRouteOwnershipUncertain;
  }
  return OkStatus();
}

}  // namespace vantora::networkhost::session
