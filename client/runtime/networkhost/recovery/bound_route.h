// The route and interface rows the recovery journals record and compare: bound routes as the
// route journal stores them, route table rows, interface identifiers and the route identity
// rule, with the JSON form of a bound route.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"

namespace vantora::networkhost::recovery {

inline constexpr std::string_view kRouteSnapshotInvalid = "route_snapshot_invalid";
// A route table row or a desired route that breaks its rule.
inline const Error ErrRouteSnapshotInvalid{std::string(kRouteSnapshotInvalid)};

inline constexpr std::string_view kOwnerEndpointBypass = "endpoint_bypass";
inline constexpr std::string_view kOwnerTunnel = "tunnel";

// Surrounding white space and braces trimmed, lower case; does not validate.
std::string normalizeInterfaceID(std::string_view text);
// The canonical interface GUID text: 36 characters, lower-case hex with hyphens at 8, 13, 18 and
// 23, not all zero.
bool validInterfaceID(std::string_view text);
bool validInterfaceIndex(int64_t index);
// An empty desired identifier matches anything; otherwise both normalised texts are equal.
bool interfaceIdentityMatches(std::string_view desired, std::string_view existing);

struct RouteSpec {
  netaddr::Prefix destination;
  std::string owner;
  std::string interface_name;
  uint32_t interface_index = 0;
  std::optional<netaddr::Address> gateway;
  bool operator==(const RouteSpec&) const = default;
};

// One route ready to install: the planned route with the interface and next hop it goes on.
struct BoundRoute {
  RouteSpec route;
  uint32_t interface_index = 0;
  std::string interface_id;
  std::optional<netaddr::Address> gateway;
  bool operator==(const BoundRoute&) const = default;
};

// One row of the interface table. `pnp_state` ("present", "absent" or "unknown") is filled only
// by snapshots that ask the device list.
struct InterfaceSnapshot {
  int64_t index = 0;
  std::string id;
  std::string alias;
  std::string description;
  uint32_t type = 0;
  uint32_t oper_status = 0;
  std::string pnp_state;
};

// Takes a snapshot of the interface table.
using InterfaceSnapshotFn = std::function<Result<std::vector<InterfaceSnapshot>>(const Context&)>;

inline constexpr std::string_view kInterfaceIdentityUnavailable = "interface_identity_unavailable";
inline const Error ErrInterfaceIdentityUnavailable{std::string(kInterfaceIdentityUnavailable)};

// The identifier of the first row with `index` whose identifier is valid, normalised; else
// ErrInterfaceIdentityUnavailable.
Result<std::string> findInterfaceID(const std::vector<InterfaceSnapshot>& rows, int64_t index);

// One row of the route table.
struct ExistingRoute {
  netaddr::Prefix destination;
  uint32_t interface_index = 0;
  std::string interface_id;
  std::optional<netaddr::Address> gateway;
  uint32_t metric = 0;
  uint32_t interface_metric = 0;
  std::string protocol;
};

// What makes two routes the same route; the interface identifier is compared apart.
struct RouteIdentity {
  netaddr::Prefix destination;
  uint32_t interface_index = 0;
  std::optional<netaddr::Address> gateway;
  bool operator==(const RouteIdentity&) const = default;
};

RouteIdentity routeIdentityOf(const BoundRoute& route);
RouteIdentity routeIdentityOfExisting(const ExistingRoute& row);

// The desired route rule; ErrRouteSnapshotInvalid on any failure.
Status validateBoundRoute(const BoundRoute& route);
// The table row rule (the destination need not be masked); ErrRouteSnapshotInvalid.
Status validateExistingRoute(const ExistingRoute& row);

// Reads the live route table.
class RouteSnapshotReader {
 public:
  virtual ~RouteSnapshotReader() = default;
  virtual Result<std::vector<ExistingRoute>> SnapshotRoutes(const Context& ctx) = 0;
};

// {"route":{"destination","owner","interface"?,"interfaceIndex"?,"gateway"},"interfaceIndex",
// "interfaceId"?,"gateway"}.
vantora::json::Writer BoundRouteJSON(const BoundRoute& route);
// Decodes the JSON form strictly (unknown members refused); keys matched after case folding.
// Does not apply the desired route rule.
Result<BoundRoute> DecodeBoundRoute(const nlohmann::json& value);

}  // namespace vantora::networkhost::recovery
