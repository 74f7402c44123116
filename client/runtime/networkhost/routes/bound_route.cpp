/*
 * Converts route specs and bound routes to JSON and back. The writers add fields in a fixed order,
 * and the decoders bind the same keys through json::Binder, with small callbacks for addresses and
 * prefixes. A bound route nests its spec under "route", so decoding one calls the spec decoder
 * from inside the outer binder. An absent address travels as "" in both directions, which keeps
 * the gateway key present.
 */
#include "client/runtime/networkhost/routes/bound_route.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/networkhost/inventory/addresses.h"

namespace vantora::networkhost::routes {
namespace {

using inventory::AddressText;

// "" is an absent address; anything else must be an address, with a zone where IPv6 has one.
json::Binder::Decoder AddressDecoder(std::optional<netaddr::Address>* out) {
  // The callback holds a pointer to the field, so that field must outlive the binder's use of it.
  return [out](const nlohmann::json& value) -> Status {
    if (!value.is_string()) return Error("route_address_not_text");
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) {
      // Clears the field explicitly, so "" means no address even if the target held one before.
      out->reset();
      return OkStatus();
    }
    // Zones are allowed because a link-local gateway such as "fe80::1%7" needs its interface to be
    // usable.
    auto address = netaddr::Address::Parse(text, {.allow_zone = true});
    if (!address) return address.error();
    *out = std::move(*address);
    return OkStatus();
  };
}

json::Binder::Decoder PrefixDecoder(netaddr::Prefix* out) {
  return [out](const nlohmann::json& value) -> Status {
    if (!value.is_string()) return Error("route_prefix_not_text");
    auto prefix =
        netaddr::Prefix::Parse(value.get_ref<const std::string&>(), {.allow_host_bits = true});
    if (!prefix) return prefix.error();
    *out = *prefix;
    return OkStatus();
  };
}

Result<RouteSpec> DecodeRouteSpec(const nlohmann::json& object, json::BindOptions options) {
  if (!object.is_object()) return Error("route: not an object");
  RouteSpec spec;
  json::Binder b(object, options);
  // Required and optional keys mirror RouteSpecJSON: what the writer may omit is optional here.
  // The gateway key must be present even when its text is empty.
  b.Required("destination", PrefixDecoder(&spec.Destination))
      .Required("owner", &spec.Owner)
      .Optional("interface", &spec.InterfaceName)
      .Optional("interfaceIndex", &spec.InterfaceIndex)
      .Required("gateway", AddressDecoder(&spec.Gateway));
  if (Status s = b.Finish(); !s) return s.error();
  return spec;
}

}  // namespace

vantora::json::Writer RouteSpecJSON(const RouteSpec& route) {
  vantora::json::Writer w;
  // The order of these calls is the key order in the output, which the journal test compares byte
  // for byte.
  w.Field("destination", route.Destination.ToString())
      .Field("owner", route.Owner)
      .FieldOmitEmpty("interface", route.InterfaceName)
      .FieldOmitEmpty("interfaceIndex", route.InterfaceIndex)
      .Field("gateway", AddressText(route.Gateway));
  return w;
}

vantora::json::Writer BoundRouteJSON(const BoundRoute& route) {
  vantora::json::Writer w;
  // Unlike the spec's own index, the outer "interfaceIndex" is written even when it is 0, because
  // DecodeBoundRoute requires the key.
  w.Field("route", RouteSpecJSON(route.Route))
      .Field("interfaceIndex", route.InterfaceIndex)
      .FieldOmitEmpty("interfaceId", route.InterfaceID)
      .Field("gateway", AddressText(route.Gateway));
  return w;
}

Result<BoundRoute> DecodeBoundRoute(const nlohmann::json& object, json::BindOptions options) {
  if (!object.is_object()) return Error("bound route: not an object");
  BoundRoute route;
  json::Binder b(object, options);
  b.Required("route",
             [&](const nlohmann::json& value) -> Status {
               // Passes the same options down, so the nested object is read under the same rules
               // as the outer one.
               auto spec = DecodeRouteSpec(value, options);
               if (!spec) return spec.error();
               route.Route = std::move(*spec);
               return OkStatus();
             })
      .Required("interfaceIndex", &route.InterfaceIndex)
      .Optional("interfaceId", &route.InterfaceID)
      .Required("gateway", AddressDecoder(&route.Gateway));
  // The route is returned only after Finish succeeds, so a half-filled one does not reach the
  // caller.
  if (Status s = b.Finish(); !s) return s.error();
  return route;
}

}  // namespace vantora::networkhost::routes
