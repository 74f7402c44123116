// The inventory's snapshot rows: one per interface and one per route of the forward table, their
// JSON forms, and the rule every route table row must pass before anything is decided on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"

namespace vantora::networkhost::inventory {

// Plug-and-play presence of the device behind an interface.
inline constexpr std::string_view kPnPPresent = "present";
inline constexpr std::string_view kPnPAbsent = "absent";
inline constexpr std::string_view kPnPUnknown = "unknown";

struct InterfaceSnapshot {
  int64_t Index = 0;
  std::string ID{};  // canonical identifier
  std::string Alias{};
  std::string Description{};
  uint32_t Type = 0;        // IANA interface type as the system reports it
  uint32_t OperStatus = 0;  // operational status as the system reports it
  std::string PnPState{};   // filled only by SnapshotLabInterfaces

  friend bool operator==(const InterfaceSnapshot&, const InterfaceSnapshot&) = default;
};

struct ExistingRoute {
  netaddr::Prefix Destination{};  // masked, no zone, when it comes from SnapshotRoutes
  int64_t InterfaceIndex = 0;
  std::string InterfaceID{};                  // empty when the index is not in the interface table
  std::optional<netaddr::Address> Gateway{};  // absent for an on-link route
  uint32_t Metric = 0;                        // the route's own metric
  uint32_t InterfaceMetric = 0;               // the interface's metric for the destination's family
  std::string Protocol{};                     // routing protocol number in decimal

  friend bool operator==(const ExistingRoute&, const ExistingRoute&) = default;
};

// {"index","id","alias","description","type","operStatus","pnpState"}, all but the first two left
// out when empty.
vantora::json::Writer InterfaceSnapshotJSON(const InterfaceSnapshot& row);

// {"destination","interfaceIndex","interfaceId","gateway","metric","interfaceMetric","protocol"};
// "gateway" is always written (the empty text when absent), the other optional ones are left out
// when empty.
vantora::json::Writer ExistingRouteJSON(const ExistingRoute& row);

// Sorts rows as route snapshots are sorted: by destination text, then interface index, gateway
// text (an absent one as "invalid IP"), metric and protocol text; texts byte by byte, so
// 100.0.0.0/8 comes before 11.0.0.0/8.
void SortRoutes(std::vector<ExistingRoute>& rows);

// The route table row rule: an index in range, an empty or canonical GUID, and a gateway that is
// absent or a unicast address of the destination's family. The destination need not be masked.
// Any failure is ErrRouteSnapshotInvalid.
Status validateExistingRoute(const ExistingRoute& row);

}  // namespace vantora::networkhost::inventory
