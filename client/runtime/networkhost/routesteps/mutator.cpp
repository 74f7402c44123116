// The route mutator over the IP helper port.
#include "client/runtime/networkhost/routesteps/mutator.h"

#include <charconv>
#include <string>

#include "client/runtime/internal/strings/quote.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/routes/classify.h"
#include "client/runtime/networkhost/routes/errors.h"

namespace vantora::networkhost::routes {
namespace {

// Anything that is not IPv4 counts as IPv6, so the caller must pass a valid address.
platform::IpFamily FamilyOf(const netaddr::Address& address) {
  return address.Is4() ? platform::IpFamily::kIpv4 : platform::IpFamily::kIpv6;
}

// The socket address of a route address; a zone must be a decimal scope id.
Result<platform::SockAddrInet> RouteSockaddr(const netaddr::Address& address) {
  if (!address.zone().empty()) {
    const std::string& zone = address.zone();
    uint32_t scope = 0;
    auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
    // from_chars stops at the first character that is not a digit, so the end has to be compared
    // too: "14x" parses as 14 but leaves the x. "eth0" fails with an error code, and so does a
    // number beyond 32 bits. The parsed scope serves only this check; the conversion below works
    // from the address itself.
    if (!address.Is6() || ec != std::errc() || end != zone.data() + zone.size()) {
      return Error::WithText("invalid_route_zone",
                             "invalid IPv6 route zone " + strings::Quote(zone));
    }
  }
  auto sockaddr = platform::SockAddrInet::From(address);
  if (!sockaddr) return Error("invalid route address");
  return *sockaddr;
}

}  // namespace

Result<platform::ForwardRow> makeWindowsRouteRow(const BoundRoute& route) {
  // Validation comes first, so the conversions below work on a route that already meets the rule.
  if (!validateBoundRoute(route)) return ErrRouteSnapshotInvalid;
  platform::ForwardRow row = platform::InitializeForwardRow();
  const netaddr::Prefix& destination = route.Route.Destination;
  auto prefix = RouteSockaddr(destination.address());
  if (!prefix) return prefix.error();
  row.destination.prefix = *prefix;
  // A prefix length is at most 128, so it fits the byte.
  row.destination.prefix_length = static_cast<uint8_t>(destination.bits());
  row.interface_index = static_cast<uint32_t>(route.InterfaceIndex);
  if (route.Gateway) {
    auto next_hop = RouteSockaddr(*route.Gateway);
    if (!next_hop) return next_hop.error();
    row.next_hop = *next_hop;
  } else {
    row.next_hop = platform::SockAddrInet::Unspecified(FamilyOf(destination.address()));
  }
  row.metric = 1;
  row.protocol = platform::kRouteProtocolNetMgmt;
  return row;
}

Result<platform::ForwardRow> makeWindowsExpiringRouteRow(const BoundRoute& route,
                                                         uint32_t lifetime_seconds) {
  // The lifetime is checked before the route, so a bad lifetime is what gets reported when both
  // are wrong.
  if (lifetime_seconds < 1 || lifetime_seconds > platform::kMaxRouteLifetimeSeconds) {
    return ErrRoutePlanInvalid;
  }
  auto row = makeWindowsRouteRow(route);
  if (!row) return row;
  row->valid_lifetime = lifetime_seconds;
  row->preferred_lifetime = lifetime_seconds;
  // The flag is cleared explicitly, so the expiry doesn't depend on what a fresh row holds.
  row->immortal = false;
  return row;
}

Status bindWindowsRouteIdentity(const Context& ctx, const BoundRoute& route,
                                platform::ForwardRow& row) {
  if (auto done = ctx.Check(); !done) return done;
  // The adapter is looked up at the time of the change, not when the route was bound, because an
  // index can pass to another adapter in between.
  auto entry = platform::InterfaceByIndex(ctx, static_cast<uint32_t>(route.InterfaceIndex));
  if (!entry) return entry.error();
  const std::string guid = inventory::normalizeInterfaceID(entry->guid);
  // Comparing in 64 bits catches an index that the cast above cut short: 4294967308 would look up
  // interface 12, and 12 does not equal it.
  if (static_cast<int64_t>(entry->index) != route.InterfaceIndex || entry->luid == 0 ||
      !inventory::validInterfaceID(guid) ||
      !inventory::interfaceIdentityMatches(route.InterfaceID, guid)) {
    return ErrInterfaceIdentityUnavailable;
  }
  // The lookup may outlast the context, so it is checked again before the row changes. On each
  // error path the row keeps its index.
  if (auto done = ctx.Check(); !done) return done;
  row.interface_luid = entry->luid;
  // With the index cleared, the LUID alone names the interface, so a later reuse of the index
  // can't redirect the row.
  row.interface_index = 0;
  return OkStatus();
}

namespace {

// The row is built before the interface is looked up, so an invalid route costs no system call.
// Adding and deleting share this path and therefore address the same interface in the same way.
Result<platform::ForwardRow> BoundRow(const Context& ctx, const BoundRoute& route) {
  if (auto done = ctx.Check(); !done) return done.error();
  auto row = makeWindowsRouteRow(route);
  if (!row) return row;
  if (auto bound = bindWindowsRouteIdentity(ctx, route, *row); !bound) return bound.error();
  return row;
}

}  // namespace

// Unlike DeleteRoute, this does not check the context after the call: once the route exists it
// reports success, so the caller knows there is something to undo.
Status SystemRouteMutator::AddRoute(const Context& ctx, const BoundRoute& route) {
  auto row = BoundRow(ctx, route);
  if (!row) return row.error();
  if (auto created = platform::CreateRoute(ctx, *row); !created) {
    return Error::Wrap("create route " + route.Route.Destination.ToString() + ": ",
                       created.error());
  }
  return OkStatus();
}

Status SystemRouteMutator::DeleteRoute(const Context& ctx, const BoundRoute& route) {
  auto row = BoundRow(ctx, route);
  if (!row) return row.error();
  if (auto deleted = platform::DeleteRoute(ctx, *row); !deleted) {
    return Error::Wrap("delete route " + route.Route.Destination.ToString() + ": ",
                       deleted.error());
  }
  // The delete has already succeeded here, so a context error from this line does not mean that
  // the route is still in the table.
  return ctx.Check();
}

Result<std::vector<inventory::ExistingRoute>> SystemRouteMutator::SnapshotRoutes(
    const Context& ctx) {
  // The namespace is needed: the bare name would find this member and call it again.
  return inventory::SnapshotRoutes(ctx);
}

}  // namespace vantora::networkhost::routes
