/*
 * Compares what an earlier session left in its recovery files with a snapshot of the live routes,
 * and renders the result as JSON. InspectRecovery loads the adapter intent, then the route
 * journal, and takes a snapshot only if that journal exists. Findings go into the caller's struct
 * as they are made, so after an error it holds what was learned before the failing step.
 */
#include "client/runtime/networkhost/recovery/inspection.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "client/runtime/internal/json/writer.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/routes/classify.h"

namespace vantora::networkhost::recovery {
namespace {

using inventory::ErrRouteSnapshotInvalid;
using inventory::ExistingRoute;

// The combined case must come first, since exact > 0 alone would also catch it. Counts of 1 and 1
// give "exact_and_other_bindings"; 0 and 2 give "different_binding".
std::string ObservedStatus(int exact, int other) {
  if (exact > 0 && other > 0) return "exact_and_other_bindings";
  if (exact > 0) return "exact_present";
  if (other > 0) return "different_binding";
  return "absent";
}

Status ValidateRows(const std::vector<ExistingRoute>& rows) {
  for (const ExistingRoute& row : rows) {
    if (Status s = inventory::validateExistingRoute(row); !s) return s;
    if (!row.Destination.IsMasked()) return ErrRouteSnapshotInvalid;
  }
  return OkStatus();
}

}  // namespace

Status InspectRecovery(const Context& ctx, const RecoveryJournal& journal,
                       inventory::RouteSnapshotReader* reader, RecoveryInspection& out) {
  out = RecoveryInspection{};
  if (Status s = ctx.Check(); !s) return s;
  auto intent = loadAdapterIntent(journal.Path());
  if (!intent) return intent.error();
  if (intent->has_value()) {
    out.adapter = **intent;
    out.pending = true;
    out.state = std::string(kStateRecoveryRequired);
    out.blockers = {"adapter_recovery_pending", "durable_adapter_ownership_unproven"};
  }
  auto loaded = journal.Load();
  if (!loaded) return loaded.error();
  // Without a route journal the reader is never touched, so it may be null up to here.
  if (!loaded->has_value()) return OkStatus();
  const RecoveryRecord& record = **loaded;
  out.pending = true;
  out.session_id = record.id;
  // Replaces the state set for an adapter intent: with both files present the journal's state
  // wins, while the adapter blockers stay first in the list.
  out.state = record.state;
  out.blockers.push_back("recovery_pending");
  out.blockers.push_back("durable_route_ownership_unproven");

  if (reader == nullptr) return ErrRouteSnapshotInvalid;
  auto rows = reader->SnapshotRoutes(ctx);
  if (!rows) return rows.error();
  if (Status s = ctx.Check(); !s) return s;
  if (Status s = ValidateRows(*rows); !s) return s;

  for (size_t i = 0; i < record.routes.size(); ++i) {
    const routes::BoundRoute& route = record.routes[i];
    RecoveryRouteObservation observation;
    observation.route = route;
    if (record.schema == RecoveryCheckpointSchema && i < record.checkpoints.size()) {
      observation.stage = record.checkpoints[i].stage;
      observation.interface_id = record.checkpoints[i].interface_id;
    }
    const routes::routeIdentity journaled = routes::routeIdentityOf(route);
    for (const ExistingRoute& row : *rows) {
      if (row.Destination != route.Route.Destination) continue;
      if (routes::routeIdentityOfExisting(row) == journaled &&
          inventory::interfaceIdentityMatches(route.InterfaceID, row.InterfaceID)) {
        ++observation.exact_matches;
      } else {
        ++observation.other_bindings;
      }
    }
    observation.status = ObservedStatus(observation.exact_matches, observation.other_bindings);
    out.routes.push_back(std::move(observation));
  }
  return OkStatus();
}

Result<std::string> RecoveryInspectionJSON(const RecoveryInspection& inspection) {
  vantora::json::Writer w;
  if (inspection.adapter) {
    auto adapter = EncodeAdapterIntent(*inspection.adapter);
    if (!adapter) return adapter.error();
    // The intent is already encoded as JSON, so it is inserted raw as a nested object.
    w.Raw("adapter", *adapter);
  }
  w.Field("pending", inspection.pending)
      .FieldOmitEmpty("sessionId", inspection.session_id)
      .FieldOmitEmpty("state", inspection.state);
  if (!inspection.routes.empty()) {
    std::vector<json::Writer> routes;
    for (const RecoveryRouteObservation& observation : inspection.routes) {
      json::Writer o;
      o.FieldOmitEmpty("stage", observation.stage)
          .FieldOmitEmpty("interfaceId", observation.interface_id)
          .Field("route", routes::BoundRouteJSON(observation.route))
          .Field("status", observation.status)
          .Field("exactMatches", observation.exact_matches)
          .Field("otherBindings", observation.other_bindings);
      routes.push_back(std::move(o));
    }
    w.Array("routes", routes);
  }
  if (!inspection.blockers.empty()) {
    w.Field("blockers", nlohmann::json(inspection.blockers));
  }
  return w.Dump();
}

}  // namespace vantora::networkhost::recovery
