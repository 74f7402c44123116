/*
 * Collects IPv4 prefixes from two system snapshots, unicast addresses and routes.
 * vuruOccupiedIPv4Networks reads the addresses first and then appends what vuruIPv4RouteNetworks
 * returns; the first failure ends the call, so no partial list is returned.
 */
#include "client/runtime/vuru/prepare/occupied.h"

#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::vuru {

Result<std::vector<netaddr::Prefix>> vuruIPv4RouteNetworks(const Context& ctx) {
  Result<std::vector<networkhost::inventory::ExistingRoute>> routes =
      networkhost::inventory::SnapshotRoutes(ctx);
  if (!routes) return routes.error();
  std::vector<netaddr::Prefix> networks;
  for (const networkhost::inventory::ExistingRoute& route : *routes) {
    if (route.Destination.family() == netaddr::Family::kIPv4) networks.push_back(route.Destination);
  }
  return networks;
}

Result<std::vector<netaddr::Prefix>> vuruOccupiedIPv4Networks(const Context& ctx) {
  if (Status alive = ctx.Check(); !alive) return alive.error();
  Result<std::vector<platform::UnicastAddressRow>> rows =
      platform::UnicastAddresses(ctx, platform::IpFamily::kUnspecified);
  if (!rows) return rows.error();
  std::vector<netaddr::Prefix> networks;
  for (const platform::UnicastAddressRow& row : *rows) {
    // Rows of both families are converted before the IPv4 filter, so an IPv6 row that cannot be
    // converted also fails the call.
    Result<netaddr::Address> address = row.address.ToAddress();
    if (!address) return address.error();
    Result<netaddr::Prefix> prefix =
        netaddr::Prefix::Make(address->WithoutZone(), row.on_link_prefix_length);
    if (!prefix) return prefix.error();
    if (prefix->family() == netaddr::Family::kIPv4) networks.push_back(prefix->Masked());
  }
  Result<std::vector<netaddr::Prefix>> routes = vuruIPv4RouteNetworks(ctx);
  if (!routes) return routes.error();
  networks.insert(networks.end(), routes->begin(), routes->end());
  return networks;
}

}  // namespace vantora::vuru
