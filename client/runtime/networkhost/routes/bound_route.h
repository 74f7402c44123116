// A planned route bound to the interface and next hop it is installed with: what the route
// session journals and installs and what recovery reads back. Its JSON form is stored in the
// route journal, so it is written in a fixed key order and read back strictly.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/networkhost/routes/plan.h"

namespace vantora::networkhost::routes {

struct BoundRoute {
  RouteSpec Route{};           // the planned route, unchanged
  int64_t InterfaceIndex = 0;  // the interface that carries it
  // That interface's canonical GUID, or empty for a route not tied to an interface identity.
  std::string InterfaceID{};
  std::optional<netaddr::Address> Gateway{};  // absent for an on-link route

  friend bool operator==(const BoundRoute&, const BoundRoute&) = default;
};

// {"route":{"destination","owner","interface","interfaceIndex","gateway"},"interfaceIndex",
//  "interfaceId","gateway"}: "interface", the inner "interfaceIndex" and "interfaceId" left out
// when empty; both "gateway" members always written, the empty text when absent.
vantora::json::Writer BoundRouteJSON(const BoundRoute& route);
vantora::json::Writer RouteSpecJSON(const RouteSpec& route);

// Reads the form above from a parsed object with the binder's options (journals match keys
// after folding). Unknown members are refused; "destination" may have host bits set and
// "gateway" a zone, which the route rules judge (validateBoundRoute), not the decoder.
Result<BoundRoute> DecodeBoundRoute(const nlohmann::json& object, json::BindOptions options = {});

}  // namespace vantora::networkhost::routes
