// Recovery inspection: what an earlier session left pending (adapter intent, route journal) and
// how its journaled routes look in the live route table now. Reads only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/inventory/route_reader.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"

namespace vantora::networkhost::recovery {

struct RecoveryRouteObservation {
  std::string stage;         // schema 2 records only
  std::string interface_id;  // schema 2 records only
  routes::BoundRoute route;
  // "absent", "exact_present", "different_binding" or "exact_and_other_bindings".
  std::string status;
  int exact_matches = 0;
  int other_bindings = 0;
};

struct RecoveryInspection {
  std::optional<AdapterIntent> adapter;
  bool pending = false;
  std::string session_id;
  std::string state;
  std::vector<RecoveryRouteObservation> routes;
  std::vector<std::string> blockers;
};

// Fills `out` as far as it gets; the error of the step that stopped it, else OK. `reader` is
// needed only when a route journal exists.
Status InspectRecovery(const Context& ctx, const RecoveryJournal& journal,
                       inventory::RouteSnapshotReader* reader, RecoveryInspection& out);

// {"adapter"?,"pending","sessionId"?,"state"?,"routes"?,"blockers"?}.
Result<std::string> RecoveryInspectionJSON(const RecoveryInspection& inspection);

}  // namespace vantora::networkhost::recovery
