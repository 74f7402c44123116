#include <charconv>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/inventory/addresses.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::networkhost::inventory {
namespace {

// A forward table row that cannot be read as an IPv4 or IPv6 route.
inline constexpr std::string_view kRouteRowUndecodable = "route_row_undecodable";

// The address of a socket address of family 2 or 23 (the scope id as a decimal zone); nothing
// for any other family.
std::optional<netaddr::Address> Decode(const platform::SockAddrInet& address) {
  if (address.family != platform::IpFamily::kIpv4 && address.family != platform::IpFamily::kIpv6) {
    return std::nullopt;
  }
  auto decoded = address.ToAddress();
  if (!decoded) return std::nullopt;
  return *decoded;
}

// An on-link route's next hop is 0.0.0.0 or ::. A zoned :: or a mapped ::ffff:0.0.0.0 is no such
// marker; it is kept so the row rule refuses it rather than it passing as on-link.
std::optional<netaddr::Address> Gateway(const platform::SockAddrInet& next_hop) {
  std::optional<netaddr::Address> gateway = Decode(next_hop);
  if (gateway && gateway->IsUnspecified() && !gateway->Is4In6() && gateway->zone().empty()) {
    return std::nullopt;
  }
  return gateway;
}

// Whether the interface with `luid` has left the machine since the forward table was read: the
// interface table has no row for it at all. A row kept for an adapter that is gone is still
// there: a route that names it is for the caller to judge, not to be dropped here.
bool InterfaceGone(const Context& ctx, platform::NetLuid luid) {
  Result<platform::InterfaceRow> row = platform::InterfaceByLuid(ctx, luid);
  return !row && row.error().HasWinCode(win::kErrorFileNotFound);
}

// "luid 0x6000000c000000", as the port names an interface in its messages.
std::string LuidText(platform::NetLuid luid) {
  char digits[16];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), luid, 16).ptr;
  return "luid 0x" + std::string(std::begin(digits), end);
}

// The interface metrics of one snapshot: the per-family interface entries of both families, read
// in one call when the first row needs a metric and looked up by (LUID, family) after that, so a
// snapshot reads the interface table once however many routes and interfaces it has. A row whose
// interface has no entry is left out when the interface vanished between the forward table read
// and the entries' read.
class MetricTable {
 public:
  Result<std::optional<uint32_t>> Metric(const Context& ctx, const platform::ForwardRow& row,
                                         platform::IpFamily family) {
    if (gone_.contains(row.interface_luid)) return std::nullopt;
    if (!entries_) {
      auto table = platform::IpInterfaceTable(ctx, platform::IpFamily::kUnspecified);
      if (!table) return Error::Wrap("interface metric unavailable: ", table.error());
      entries_.emplace();
      for (const platform::IpInterfaceRow& entry : *table) {
        entries_->emplace(Key(entry.luid, entry.family), entry);
      }
    }
    // LUID 0 names no interface.
    auto it = row.interface_luid == 0 ? entries_->end()
                                      : entries_->find(Key(row.interface_luid, family));
    if (it == entries_->end()) {
      // No entry is either the interface gone in between, whose routes went with it, or an
      // interface that is there (absent, or without this family): only the first is skipped.
      if (InterfaceGone(ctx, row.interface_luid)) {
        gone_.insert(row.interface_luid);
        return std::nullopt;
      }
      return Error::Wrap(
          "interface metric unavailable: ",
          Error::Win(win::kErrorNotFound, LuidText(row.interface_luid) + ": element not found"));
    }
    if (it->second.index != row.interface_index) return ErrInterfaceIdentityUnavailable;
    return it->second.metric;
  }

 private:
  // {luid, family}.
  using Key = std::pair<platform::NetLuid, platform::IpFamily>;

  std::optional<std::map<Key, platform::IpInterfaceRow>> entries_;
  std::set<platform::NetLuid> gone_;
};

// The row as an existing route; nothing when its interface vanished after the table was read.
Result<std::optional<ExistingRoute>> RouteRow(const Context& ctx, const platform::ForwardRow& row,
                                              const std::map<int64_t, std::string>& ids,
                                              MetricTable& metrics) {
  const platform::IpFamily family = row.destination.prefix.family;
  std::optional<netaddr::Address> destination = Decode(row.destination.prefix);
  if (!destination) {
    return Error::WithText(
        std::string(kRouteRowUndecodable),
        "route destination family " + std::to_string(static_cast<uint16_t>(family)));
  }
  const int length = row.destination.prefix_length;
  if (length > destination->BitLen()) {
    return Error::WithText(std::string(kRouteRowUndecodable),
                           "route prefix length " + std::to_string(length));
  }
  auto metric = metrics.Metric(ctx, row, family);
  if (!metric) return metric.error();
  if (!metric->has_value()) return std::nullopt;
  // A zone-free address with a length within its family always makes a prefix.
  netaddr::Prefix prefix = netaddr::Prefix::Make(destination->WithoutZone(), length)->Masked();
  auto id = ids.find(row.interface_index);
  return ExistingRoute{.Destination = prefix,
                       .InterfaceIndex = row.interface_index,
                       .InterfaceID = id == ids.end() ? std::string() : id->second,
                       .Gateway = Gateway(row.next_hop),
                       .Metric = row.metric,
                       .InterfaceMetric = **metric,
                       .Protocol = std::to_string(row.protocol)};
}

}  // namespace

Result<std::vector<ExistingRoute>> SnapshotRoutes(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return s.error();
  auto interfaces = SnapshotInterfaces(ctx);
  if (!interfaces) return interfaces.error();
  std::map<int64_t, std::string> ids;
  for (const InterfaceSnapshot& row : *interfaces) ids.insert_or_assign(row.Index, row.ID);

  auto table = platform::ForwardTable(ctx, platform::IpFamily::kUnspecified);
  if (!table) return table.error();
  std::vector<ExistingRoute> routes;
  routes.reserve(table->size());
  MetricTable metrics;
  for (const platform::ForwardRow& row : *table) {
    if (Status s = ctx.Check(); !s) return s.error();
    auto route = RouteRow(ctx, row, ids, metrics);
    if (!route) return route.error();
    if (route->has_value()) routes.push_back(std::move(**route));
  }
  SortRoutes(routes);
  return routes;
}

Result<std::vector<ExistingRoute>> SystemRouteSnapshotReader::SnapshotRoutes(const Context& ctx) {
  return inventory::SnapshotRoutes(ctx);
}

Status CheckUnmanagedIPv6Egress(const Context& ctx) {
  static const netaddr::Prefix kGlobalUnicast = *netaddr::Prefix::Parse("2000::/3");
  auto routes = SnapshotRoutes(ctx);
  if (!routes) return routes.error();
  for (const ExistingRoute& route : *routes) {
    if (Status s = validateExistingRoute(route); !s) return s;
    if (route.Destination.family() == netaddr::Family::kIPv6 &&
        route.Destination.Overlaps(kGlobalUnicast)) {
      return ErrUnmanagedIPv6Egress;
    }
  }
  return OkStatus();
}

}  // namespace vantora::networkhost::inventory
