/*
 * Gives inventory rows their JSON forms, puts routes in a repeatable order and checks single route
 * rows. None of the functions keeps state between calls. Writing, sorting and checking are
 * independent, so a row can be written or sorted without having passed validateExistingRoute.
 */
#include "client/runtime/networkhost/inventory/rows.h"

#include <algorithm>

#include "client/runtime/networkhost/inventory/addresses.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/interface_id.h"

namespace vantora::networkhost::inventory {
namespace {

// The letter i sorts after the digits and after a to f, so among routes with the same destination
// and interface the one without a gateway comes last.
std::string GatewaySortText(const ExistingRoute& row) {
  return row.Gateway ? row.Gateway->ToString() : std::string("invalid IP");
}

// InterfaceID and InterfaceMetric are not compared. Rows that differ only there count as equal,
// and std::sort may leave them in either order.
bool RouteOrder(const ExistingRoute& a, const ExistingRoute& b) {
  const std::string a_dest = a.Destination.ToString();
  const std::string b_dest = b.Destination.ToString();
  if (a_dest != b_dest) return a_dest < b_dest;
  if (a.InterfaceIndex != b.InterfaceIndex) return a.InterfaceIndex < b.InterfaceIndex;
  const std::string a_gateway = GatewaySortText(a);
  const std::string b_gateway = GatewaySortText(b);
  if (a_gateway != b_gateway) return a_gateway < b_gateway;
  if (a.Metric != b.Metric) return a.Metric < b.Metric;
  return a.Protocol < b.Protocol;
}

}  // namespace

vantora::json::Writer InterfaceSnapshotJSON(const InterfaceSnapshot& row) {
  vantora::json::Writer w;
  w.Field("index", row.Index)
      .Field("id", row.ID)
      .FieldOmitEmpty("alias", row.Alias)
      .FieldOmitEmpty("description", row.Description)
      .FieldOmitEmpty("type", row.Type)
      .FieldOmitEmpty("operStatus", row.OperStatus)
      .FieldOmitEmpty("pnpState", row.PnPState);
  return w;
}

vantora::json::Writer ExistingRouteJSON(const ExistingRoute& row) {
  vantora::json::Writer w;
  w.Field("destination", row.Destination.ToString())
      .Field("interfaceIndex", row.InterfaceIndex)
      .FieldOmitEmpty("interfaceId", row.InterfaceID)
      .Field("gateway", AddressText(row.Gateway))
      .FieldOmitEmpty("metric", row.Metric)
      .FieldOmitEmpty("interfaceMetric", row.InterfaceMetric)
      .FieldOmitEmpty("protocol", row.Protocol);
  return w;
}

void SortRoutes(std::vector<ExistingRoute>& rows) {
  std::sort(rows.begin(), rows.end(), RouteOrder);
}

Status validateExistingRoute(const ExistingRoute& row) {
  // A Prefix value always has a length within its family and no zone, so the destination rule
  // holds by construction.
  if (!validInterfaceIndex(row.InterfaceIndex)) return ErrRouteSnapshotInvalid;
  // Only a normalized copy is checked, so a braced upper-case GUID passes but stays as it was in
  // the row. Code that compares identifiers must normalize them itself.
  if (!row.InterfaceID.empty() && !validInterfaceID(normalizeInterfaceID(row.InterfaceID))) {
    return ErrRouteSnapshotInvalid;
  }
  // The presence test must come first, because both later conditions dereference the optional.
  if (row.Gateway &&
      (!UsableGateway(*row.Gateway) || row.Gateway->family() != row.Destination.family())) {
    return ErrRouteSnapshotInvalid;
  }
  return OkStatus();
}

}  // namespace vantora::networkhost::inventory
