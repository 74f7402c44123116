/*
 * Checks desired and observed routes, reduces both to an identity that can be compared, and turns
 * a bound route into journal JSON and back. Interface identifiers go through normalizeInterfaceID
 * before validInterfaceID, because the validator accepts only the normalised spelling.
 * DecodeBoundRoute settles the shape of the JSON and no more, so a caller that relies on the
 * desired route rule has to run validateBoundRoute on the result. The functions share no mutable
 * state and can be called in any order.
 */
#include "client/runtime/networkhost/recovery/bound_route.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/unicode.h"

namespace vantora::networkhost::recovery {
namespace {

// Serves twice in validInterfaceID: its length is the required length, and its value is the one
// well-formed text that is refused.
constexpr std::string_view kZeroInterfaceID = "00000000-0000-0000-0000-000000000000";

bool IsHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// A missing gateway becomes empty text, which DecodeGateway reads back as no gateway, so the key
// can stay required in the JSON.
std::string AddressText(const std::optional<netaddr::Address>& address) {
  return address ? address->ToString() : std::string();
}

bool IsMulticast(const netaddr::Address& address) {
  const netaddr::Address plain = address.Unmap();
  // The mask keeps the top four bits, so first bytes 224 to 239 match: 0xef & 0xf0 is 0xe0, while
  // 192 gives 0xc0.
  if (plain.Is4()) return (plain.Bytes()[0] & 0xf0) == 0xe0;
  return plain.Bytes()[0] == 0xff;
}

// A gateway must be a usable next hop of the destination's own family.
bool UsableGateway(const netaddr::Address& gateway, const netaddr::Prefix& destination) {
  return !gateway.IsUnspecified() && !IsMulticast(gateway) &&
         gateway.family() == destination.family();
}

Status DecodeGateway(const nlohmann::json& value, std::optional<netaddr::Address>* out) {
  if (!value.is_string()) return Error("gateway is not a string");
  const std::string& text = value.get_ref<const std::string&>();
  // Clears the target as well, so a gateway already held in `out` does not survive an empty text.
  if (text.empty()) {
    out->reset();
    return OkStatus();
  }
  // Zones are allowed because a link-local next hop such as fe80::1%7 needs one to name its link.
  auto parsed = netaddr::Address::Parse(text, {.allow_zone = true});
  if (!parsed) return parsed.error();
  *out = *parsed;
  return OkStatus();
}

Status DecodePrefix(const nlohmann::json& value, netaddr::Prefix* out) {
  if (!value.is_string()) return Error("destination is not a string");
  auto parsed =
      netaddr::Prefix::Parse(value.get_ref<const std::string&>(), {.allow_host_bits = true});
  if (!parsed) return parsed.error();
  *out = *parsed;
  return OkStatus();
}

Status DecodeRouteSpec(const nlohmann::json& value, RouteSpec* out) {
  if (!value.is_object()) return Error("route is not an object");
  json::Binder b(value, {.fold_keys = true});
  b.Required("destination",
             [out](const nlohmann::json& v) { return DecodePrefix(v, &out->destination); })
      .Required("owner", &out->owner)
      .Optional("interface", &out->interface_name)
      .Optional("interfaceIndex", &out->interface_index)
      .Required("gateway",
                [out](const nlohmann::json& v) { return DecodeGateway(v, &out->gateway); });
  // The result of Finish is the only status taken from the binder, so it must reach the caller.
  return b.Finish();
}

}  // namespace

std::string normalizeInterfaceID(std::string_view text) {
  std::string_view trimmed = strings::TrimUnicodeSpace(text);
  // White space goes first because it may hide the outer braces. Repeated braces all go, but white
  // space inside them stays and makes validation fail later.
  trimmed = strings::Trim(trimmed, "{}");
  return strings::LowerUnicode(trimmed);
}

bool validInterfaceID(std::string_view text) {
  // The equal length also keeps every hyphen position inside the text.
  if (text.size() != kZeroInterfaceID.size() || text == kZeroInterfaceID) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsHyphenPosition(i)) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The 64-bit parameter lets values beyond 32 bits be refused instead of wrapped: 4294967296 would
// otherwise become 0.
bool validInterfaceIndex(int64_t index) { return index >= 1 && index <= 4294967295LL; }

bool interfaceIdentityMatches(std::string_view desired, std::string_view existing) {
  const std::string want = normalizeInterfaceID(desired);
  // The wildcard works one way only: an empty desired text matches any row, but a set one does not
  // match a row without an identifier.
  if (want.empty()) return true;
  return want == normalizeInterfaceID(existing);
}

Result<std::string> findInterfaceID(const std::vector<InterfaceSnapshot>& rows, int64_t index) {
  // Stops index 0 early, since it is the default of InterfaceSnapshot and could match a row that
  // was never filled in.
  if (!validInterfaceIndex(index)) return ErrInterfaceIdentityUnavailable;
  for (const InterfaceSnapshot& row : rows) {
    if (row.index != index) continue;
    std::string id = normalizeInterfaceID(row.id);
    // A row with the right index but an unusable identifier does not end the search; a later row
    // with that index may still supply one.
    if (validInterfaceID(id)) return id;
  }
  return ErrInterfaceIdentityUnavailable;
}

// Takes the interface index and gateway the route is bound to, not the planned ones inside
// `route.route`, since table rows carry the actual values.
RouteIdentity routeIdentityOf(const BoundRoute& route) {
  return {route.route.destination, route.interface_index, route.gateway};
}

// Metrics and protocol are left out, so a row that differs only in those still has the same
// identity.
RouteIdentity routeIdentityOfExisting(const ExistingRoute& row) {
  return {row.destination, row.interface_index, row.gateway};
}

Status validateBoundRoute(const BoundRoute& route) {
  if (!validInterfaceIndex(route.interface_index)) return ErrRouteSnapshotInvalid;
  if (!route.route.destination.IsMasked()) return ErrRouteSnapshotInvalid;
  // An identifier may be absent, but one that is given must be valid once normalised, so braces
  // and upper case pass here.
  if (!route.interface_id.empty() && !validInterfaceID(normalizeInterfaceID(route.interface_id))) {
    return ErrRouteSnapshotInvalid;
  }
  // A tunnel route must have no next hop. A bypass route may have one, but it must be usable for
  // the destination's family. Any other owner is refused.
  if (route.route.owner == kOwnerTunnel) {
    if (route.gateway) return ErrRouteSnapshotInvalid;
  } else if (route.route.owner == kOwnerEndpointBypass) {
    if (route.gateway && !UsableGateway(*route.gateway, route.route.destination)) {
      return ErrRouteSnapshotInvalid;
    }
  } else {
    return ErrRouteSnapshotInvalid;
  }
  return OkStatus();
}

// Looser than the desired rule: there is no owner to check, and host bits in the destination are
// accepted.
Status validateExistingRoute(const ExistingRoute& row) {
  if (!validInterfaceIndex(row.interface_index)) return ErrRouteSnapshotInvalid;
  if (!row.interface_id.empty() && !validInterfaceID(normalizeInterfaceID(row.interface_id))) {
    return ErrRouteSnapshotInvalid;
  }
  if (row.gateway && !UsableGateway(*row.gateway, row.destination)) {
    return ErrRouteSnapshotInvalid;
  }
  return OkStatus();
}

// An interface index of 0 and an empty name are dropped from the inner route; decoding leaves the
// same defaults, so the round trip is exact. Both gateways are written even when empty, because
// the decoder requires them.
json::Writer BoundRouteJSON(const BoundRoute& route) {
  json::Writer spec;
  spec.Field("destination", route.route.destination.ToString())
      .Field("owner", route.route.owner)
      .FieldOmitEmpty("interface", route.route.interface_name)
      .FieldOmitEmpty("interfaceIndex", route.route.interface_index)
      .Field("gateway", AddressText(route.route.gateway));
  json::Writer out;
  out.Field("route", spec)
      .Field("interfaceIndex", route.interface_index)
      .FieldOmitEmpty("interfaceId", route.interface_id)
      .Field("gateway", AddressText(route.gateway));
  return out;
}

Result<BoundRoute> DecodeBoundRoute(const nlohmann::json& value) {
  if (!value.is_object()) return Error("bound route is not an object");
  BoundRoute route;
  json::Binder b(value, {.fold_keys = true});
  b.Required("route",
             [&route](const nlohmann::json& v) { return DecodeRouteSpec(v, &route.route); })
      .Required("interfaceIndex", &route.interface_index)
      .Optional("interfaceId", &route.interface_id)
      .Required("gateway",
                [&route](const nlohmann::json& v) { return DecodeGateway(v, &route.gateway); });
  // The callbacks write straight into `route`, which may be half filled after a failure, so it is
  // returned only once Finish succeeds.
  if (Status s = b.Finish(); !s) return s.error();
  return route;
}

}  // namespace vantora::networkhost::recovery
