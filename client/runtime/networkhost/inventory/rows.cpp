#include "client/runtime/networkhost/inventory/rows.h"

#include "client/runtime/networkhost/inventory/addresses.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/interface_id.h"

namespace vantora::networkhost::inventory {

json::Writer InterfaceSnapshotJSON(const InterfaceSnapshot& row) {
  json::Writer w;
  w.Field("index", row.Index)
      .Field("id", row.ID)
      .FieldOmitEmpty("alias", row.Alias)
      .FieldOmitEmpty("description", row.Description)
      .FieldOmitEmpty("type", row.Type)
      .FieldOmitEmpty("operStatus", row.OperStatus)
      .FieldOmitEmpty("pnpState", row.PnPState);
  return w;
}

json::Writer ExistingRouteJSON(const ExistingRoute& row) {
  json::Writer w;
  w.Field("destination", row.Destination.ToString())
      .Field("interfaceIndex", row.InterfaceIndex)
      .FieldOmitEmpty("interfaceId", row.InterfaceID)
      .Field("gateway", AddressText(row.Gateway))
      .FieldOmitEmpty("metric", row.Metric)
      .FieldOmitEmpty("interfaceMetric", row.InterfaceMetric)
      .FieldOmitEmpty("protocol", row.Protocol);
  return w;
}

Status validateExistingRoute(const ExistingRoute& row) {
  // A Prefix value always has a length within its family and no zone, so the destination rule
  // holds by construction.
  if (!validInterfaceIndex(row.InterfaceIndex)) return ErrRouteSnapshotInvalid;
  if (!row.InterfaceID.empty() && !validInterfaceID(normalizeInterfaceID(row.InterfaceID))) {
    return ErrRouteSnapshotInvalid;
  }
  if (row.Gateway &&
      (!UsableGateway(*row.Gateway) || row.Gateway->family() != row.Destination.family())) {
    return ErrRouteSnapshotInvalid;
  }
  return OkStatus();
}

}  // namespace vantora::networkhost::inventory
