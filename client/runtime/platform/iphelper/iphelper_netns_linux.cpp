// The IP helper port on route netlink: links, addresses and the main route table (with the
// loopback routes of the local table) of the calling thread's network name space.
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/iphelper/iphelper_netns.h"
#include "client/runtime/platform/iphelper/net_tables_emulated.h"
#include "client/runtime/platform/iphelper/netlink_linux.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform::netns {
namespace {

using nlohmann::json;

// The "element not found" code, for something missing on an interface that was resolved: a route,
// an address, or a family entry of an absent interface. NoInterface is its counterpart for when
// the interface itself can't be resolved, and callers can tell the two apart by code.
Error NotFound(std::string_view what) {
  return Error::Win(win::kErrorNotFound, std::string(what) + ": element not found");
}
Error NoInterface(std::string_view what) {
  return Error::Win(win::kErrorFileNotFound, std::string(what) + ": no such interface");
}

// Bytes of an address as netlink carries it. Anything but IPv4 counts as 16, so callers pass a
// concrete family and not kUnspecified.
size_t AddressSize(IpFamily family) { return family == IpFamily::kIpv4 ? 4 : 16; }
// kUnspecified becomes AF_UNSPEC, which in a dump request asks the kernel for every family at
// once.
uint8_t KernelFamily(IpFamily family) {
  return family == IpFamily::kIpv4 ? AF_INET : family == IpFamily::kIpv6 ? AF_INET6 : AF_UNSPEC;
}
// Families the port doesn't know come back as kUnspecified; the route and address dumps use that
// as the sign to skip a message.
IpFamily PortFamily(uint8_t family) {
  return family == AF_INET    ? IpFamily::kIpv4
         : family == AF_INET6 ? IpFamily::kIpv6
                              : IpFamily::kUnspecified;
}

// The interface type of a link from its hardware type.
uint32_t IfTypeOf(uint16_t arphrd) {
  switch (arphrd) {
    case ARPHRD_LOOPBACK:
      return kIfTypeLoopback;
    case ARPHRD_NONE:  // tun
      return kIfTypePropVirtual;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return kIfTypeTunnel;
    default:
      return kIfTypeEthernet;
  }
}

// The copy is bounded by both the attribute's length and the family's address size, so a short
// attribute can't be read past its end nor a long one overrun the address. Empty `bytes` leave the
// unspecified address, which is how a default route without a destination and an on-link route
// without a gateway come out.
SockAddrInet AddressFrom(IpFamily family, std::string_view bytes, uint32_t scope_id = 0) {
  SockAddrInet out = SockAddrInet::Unspecified(family);
  std::memcpy(out.bytes.data(), bytes.data(), std::min(bytes.size(), AddressSize(family)));
  out.scope_id = scope_id;
  return out;
}

// Matches fe80::/10: the first byte must be 0xfe and the top two bits of the second must be 10. So
// febf:: matches (0xbf & 0xc0 is 0x80), while fec0:: doesn't (0xc0 & 0xc0 is 0xc0). Such addresses
// are ambiguous without a scope id, so the callers fill it in with the interface index.
bool LinkLocal(const SockAddrInet& address) {
  return address.family == IpFamily::kIpv6 && address.bytes[0] == 0xfe &&
         (address.bytes[1] & 0xc0) == 0x80;
}

Result<std::vector<LinkRow>> Links(RouteSocket& socket) {
  ifinfomsg filter{};
  filter.ifi_family = AF_UNSPEC;
  std::vector<LinkRow> links;
  Status dumped = DumpEach(
      socket, RTM_GETLINK, RTM_NEWLINK, filter,
      [&](const ifinfomsg& info, const NetlinkAttrs& attrs) {
        std::string name(attrs.Get(IFLA_IFNAME));
        // Netlink string attributes carry their terminating NUL, which would otherwise become part
        // of the name.
        if (!name.empty() && name.back() == '\0') name.pop_back();
        // A link without the attribute gets 0, the value of IF_OPER_UNKNOWN, and so counts as up
        // whenever its IFF_UP flag is set.
        const uint8_t oper =
            attrs.Has(IFLA_OPERSTATE) ? static_cast<uint8_t>(attrs.Get(IFLA_OPERSTATE)[0]) : 0;
        // Links that report no carrier state (loopback, tun) say "unknown" while they are up.
        const bool up =
            (info.ifi_flags & IFF_UP) != 0 && (oper == IF_OPER_UP || oper == IF_OPER_UNKNOWN);
        links.push_back({static_cast<uint32_t>(info.ifi_index), name, IfTypeOf(info.ifi_type), up});
      });
  if (!dumped) return dumped.error();
  return links;
}

// Joins the kernel's links with the recorded identities for this name space. The merged rows can
// have presence kAbsent, so callers that need a live link have to check for that themselves.
Result<std::vector<InterfaceRow>> InterfacesOn(RouteSocket& socket) {
  Result<uint64_t> space = CurrentNamespaceId();
  if (!space) return space.error();
  Result<std::vector<LinkRow>> links = Links(socket);
  if (!links) return links.error();
  Result<net_emulated::NetState> records = net_emulated::ReadNet(net_emulated::kRecordsBit);
  if (!records) return records.error();
  return MergeInterfaceRows(*space, *links, records->records);
}

// A nonzero `luid` decides alone and `index` is then ignored, even if the two disagree; the index
// counts only when `luid` is 0. The result points into `rows` and is valid no longer than that
// vector is left alone. Null when nothing matches.
const InterfaceRow* FindInterface(const std::vector<InterfaceRow>& rows, NetLuid luid,
                                  uint32_t index) {
  for (const InterfaceRow& row : rows) {
    if (luid != 0 ? row.luid == luid : row.index == index) return &row;
  }
  return nullptr;
}

// ---- Route properties kernel routes lack: net/netns-routes.json ----

// {"routes": [{"namespace", "index", "destination", "prefixLength", "nextHop", "protocol",
//   "immortal", "validUntil", "preferredUntil"}]}; wall times in ms, left out when infinite.
std::filesystem::path RouteOverlayPath() { return MachinePath("net/netns-routes.json"); }

// What ties an overlay record to a kernel route. The metric is left out, so a route keeps its one
// record when SetRoute changes its metric. The name space id is needed because link indexes repeat
// between name spaces: index 2 in one is a different link from index 2 in another.
struct RouteKey {
  uint64_t space = 0;
  uint32_t index = 0;
  IpPrefixRow destination;
  SockAddrInet next_hop;

  json Json() const {
    return {{"namespace", space},
            {"index", index},
            {"destination", net_emulated::AddressText(destination.prefix)},
            {"prefixLength", destination.prefix_length},
            {"nextHop", net_emulated::AddressText(next_hop)}};
  }
  // An entry matches when it has every key field with an equal value; further fields such as the
  // protocol or lifetimes are ignored. Addresses are compared as text, so both sides must have
  // been written by AddressText.
  bool Matches(const json& entry) const {
    const json key = Json();
    for (const auto& [name, value] : key.items()) {
      if (!entry.contains(name) || entry[name] != value) return false;
    }
    return true;
  }
};

// Takes the index from the row as it stands, so a row that names its interface by LUID needs its
// index filled in first, as CreateRoute does.
RouteKey KeyOf(uint64_t space, const ForwardRow& row) {
  return {space, row.interface_index, row.destination, row.next_hop};
}

// On success the result has a "routes" array, empty if the file had none. FindEntry and the loops
// over `routes` rely on this, since indexing a const json object by a missing key is undefined. A
// "routes" of another type is an error and not an empty list.
Result<json> ReadRouteOverlay() {
  Result<json> table = ReadTable(RouteOverlayPath());
  if (!table) return table.error();
  if (!table->contains("routes")) (*table)["routes"] = json::array();
  if (!(*table)["routes"].is_array()) {
    return net_emulated::TableError("net/netns-routes.json routes");
  }
  return table;
}

// The result points into `table`, which must outlive it. Null means the route has no record, and
// such a route never expires.
const json* FindEntry(const json& table, const RouteKey& key) {
  for (const json& entry : table["routes"]) {
    if (entry.is_object() && key.Matches(entry)) return &entry;
  }
  return nullptr;
}

// No value for a missing entry, a missing field or one that isn't an integer; in an expiry check
// that reads as "no end".
std::optional<int64_t> Until(const json* entry, const char* name) {
  if (entry == nullptr || !entry->contains(name) || !(*entry)[name].is_number_integer()) {
    return std::nullopt;
  }
  return (*entry)[name].get<int64_t>();
}

// The end itself counts as run out: with validUntil 5000 the route is live at 4999 and expired at
// 5000. The immortal flag wins over a recorded validUntil.
bool Expired(const json* entry, int64_t now_ms) {
  if (entry == nullptr || entry->value("immortal", false)) return false;
  const std::optional<int64_t> until = Until(entry, "validUntil");
  return until && *until <= now_ms;
}

// Turns the row's lifetimes, which are seconds from now, into fixed wall times, so that the time
// left shrinks between reads without the file being rewritten. A lifetime of 60 recorded at
// 1,000,000 ms gives validUntil 1,060,000.
json EntryFor(const RouteKey& key, const ForwardRow& row, int64_t now_ms) {
  json entry = key.Json();
  entry["protocol"] = row.protocol;
  entry["immortal"] = row.immortal;
  if (row.valid_lifetime != kInfiniteLifetime) {
    // Widened before the multiplication, so that a long lifetime in seconds can't overflow when
    // turned into milliseconds.
    entry["validUntil"] = now_ms + static_cast<int64_t>(row.valid_lifetime) * 1000;
  }
  if (row.preferred_lifetime != kInfiniteLifetime) {
    entry["preferredUntil"] = now_ms + static_cast<int64_t>(row.preferred_lifetime) * 1000;
  }
  return entry;
}

// Replaces (or with no `entry`, removes) the record of one route.
Status PutEntry(const Context& ctx, const RouteKey& key, const std::optional<json>& entry) {
  return UpdateTable(ctx, RouteOverlayPath(), [&](json& table) -> Status {
    if (!table.contains("routes") || !table["routes"].is_array()) table["routes"] = json::array();
    json& routes = table["routes"];
    // Removes every match, not just the first, before the new record is added, so a route ends up
    // with at most one. `erase` returns the next element, which is why the iterator moves on by
    // itself only when nothing was erased.
    for (auto it = routes.begin(); it != routes.end();) {
      it = it->is_object() && key.Matches(*it) ? routes.erase(it) : it + 1;
    }
    if (entry) routes.push_back(*entry);
    return OkStatus();
  });
}

// ---- Kernel routes ----

struct KernelRoute {
  ForwardRow row;
  // The kernel table the route came from. Shown looks up overlay records for main-table routes
  // only, so a loopback route from the local table is never expired or removed.
  uint8_t table = 0;
};

// The protocol shown for a route with no record; a recorded one overrides it in Shown. ChangeRoute
// adds routes as RTPROT_STATIC, so a route made here still reads as kRouteProtocolNetMgmt if its
// record is gone.
uint32_t ProtocolOf(uint8_t kernel_protocol) {
  switch (kernel_protocol) {
    case RTPROT_KERNEL:
      return kRouteProtocolLocal;
    case RTPROT_BOOT:
    case RTPROT_STATIC:
      return kRouteProtocolNetMgmt;
    default:
      return kRouteProtocolOther;
  }
}

// The unicast routes of the main table, and the local table's 127.0.0.0/8 on lo.
Result<std::vector<KernelRoute>> KernelRoutes(RouteSocket& socket, IpFamily family) {
  rtmsg filter{};
  filter.rtm_family = KernelFamily(family);
  std::vector<KernelRoute> out;
  Status dumped = DumpEach(
      socket, RTM_GETROUTE, RTM_NEWROUTE, filter,
      [&](const rtmsg& route, const NetlinkAttrs& attrs) {
        const IpFamily route_family = PortFamily(route.rtm_family);
        // Cloned routes are cache entries the kernel derived from others, not configured routes.
        if (route_family == IpFamily::kUnspecified || (route.rtm_flags & RTM_F_CLONED) != 0) {
          return;
        }
        // The header's table field has 8 bits, so the kernel puts the full table id in RTA_TABLE;
        // the header serves only when the attribute is missing.
        const uint32_t table = attrs.U32(RTA_TABLE, route.rtm_table);
        const uint32_t oif = attrs.U32(RTA_OIF);
        if (oif == 0) return;  // multipath and blackhole routes have no single interface
        ForwardRow row = InitializeForwardRow();
        row.interface_index = oif;
        row.destination.prefix = AddressFrom(route_family, attrs.Get(RTA_DST));
        row.destination.prefix_length = route.rtm_dst_len;
        row.next_hop = AddressFrom(route_family, attrs.Get(RTA_GATEWAY));
        row.metric = attrs.U32(RTA_PRIORITY);
        row.protocol = ProtocolOf(route.rtm_protocol);
        const bool loopback_net = route_family == IpFamily::kIpv4 && route.rtm_dst_len == 8 &&
                                  row.destination.prefix.bytes[0] == 127;
        if (table == RT_TABLE_MAIN && route.rtm_type == RTN_UNICAST) {
          out.push_back({row, RT_TABLE_MAIN});
        } else if (table == RT_TABLE_LOCAL && loopback_net) {
          out.push_back({row, RT_TABLE_LOCAL});
        }
      });
  if (!dumped) return dumped.error();
  return out;
}

// The kernel's answer to a route change as a port code.
Status RouteOutcome(int err, const std::string& subject) {
  // EEXIST comes from adding with NLM_F_EXCL when an equal route is there, ESRCH from deleting a
  // route that is gone. Callers test for the code behind ESRCH when a vanished route is acceptable
  // to them.
  switch (err) {
    case 0:
      return OkStatus();
    case EEXIST:
      return Error::Win(win::kErrorObjectAlreadyExists, subject + ": the route exists");
    case ESRCH:
      return NotFound(subject);
    case ENODEV:
      return NoInterface(subject);
    default:
      return win::ErrnoError(err, subject);
  }
}

// Builds and sends one add or delete. `index` is passed apart from `row` because a caller's row
// may name its interface by LUID and hold no usable index. A failure of the exchange itself comes
// back as it is, while the kernel's verdict on the change arrives in `err` and is mapped by
// RouteOutcome.
Status ChangeRoute(RouteSocket& socket, uint16_t type, uint16_t flags, const ForwardRow& row,
                   uint32_t index, std::optional<uint32_t> metric, uint8_t table,
                   const std::string& subject) {
  const IpFamily family = row.destination.prefix.family;
  rtmsg fixed{};
  fixed.rtm_family = KernelFamily(family);
  fixed.rtm_dst_len = row.destination.prefix_length;
  fixed.rtm_table = table;
  if (type == RTM_NEWROUTE) {
    fixed.rtm_protocol = RTPROT_STATIC;
    // A route without a gateway reaches its destination directly on the link, hence link scope;
    // one through a gateway gets universe scope.
    fixed.rtm_scope = row.next_hop.IsUnspecified() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fixed.rtm_type = RTN_UNICAST;
  } else {
    // In a delete, RT_SCOPE_NOWHERE matches any scope, and the protocol and type left at zero
    // match any as well. That way routes added by other programs can be deleted too.
    fixed.rtm_scope = RT_SCOPE_NOWHERE;
  }
  NetlinkRequest request(type, flags, &fixed, sizeof(fixed));
  const size_t size = AddressSize(family);
  // A default route (prefix length 0) is named by leaving the destination out.
  if (row.destination.prefix_length > 0) {
    request.Attr(RTA_DST, row.destination.prefix.bytes.data(), size);
  }
  // The interface is always given, so that a delete can't hit an equal route on another link.
  request.AttrU32(RTA_OIF, index);
  if (!row.next_hop.IsUnspecified()) request.Attr(RTA_GATEWAY, row.next_hop.bytes.data(), size);
  if (metric) request.AttrU32(RTA_PRIORITY, *metric);
  int err = 0;
  if (Status s = socket.Change(request, err); !s) return s;
  return RouteOutcome(err, subject);
}

// The index comes from the resolved interface and not from `key`, whose own index may be unset or
// overruled by its LUID. The metric isn't compared.
bool SameRoute(const ForwardRow& stored, uint32_t index, const ForwardRow& key) {
  return stored.interface_index == index && stored.destination == key.destination &&
         stored.next_hop == key.next_hop;
}

// A socket with the name space's identity and interface table, read once for one call.
struct Snapshot {
  // Bound to the name space the thread was in when it was opened, so the thread must stay in that
  // name space while the snapshot is taken, or `space` and the socket would disagree.
  RouteSocket socket;
  uint64_t space = 0;
  std::vector<InterfaceRow> interfaces;
};

Result<Snapshot> TakeSnapshot() {
  Result<RouteSocket> socket = RouteSocket::Open();
  if (!socket) return socket.error();
  Result<uint64_t> space = CurrentNamespaceId();
  if (!space) return space.error();
  Result<std::vector<InterfaceRow>> interfaces = InterfacesOn(*socket);
  if (!interfaces) return interfaces.error();
  return Snapshot{std::move(*socket), *space, std::move(*interfaces)};
}

// What every route call starts from: the snapshot and the interface the row names (2 when
// there is none).
struct RouteScope : Snapshot {
  InterfaceRow interface;
};

Result<RouteScope> ScopeFor(const ForwardRow& row, const std::string& subject) {
  Result<Snapshot> snapshot = TakeSnapshot();
  if (!snapshot) return snapshot.error();
  const InterfaceRow* interface =
      FindInterface(snapshot->interfaces, row.interface_luid, row.interface_index);
  if (interface == nullptr) return NoInterface(subject);
  // Copied by value, because the pointer refers into the snapshot that is moved into the result on
  // the next line.
  const InterfaceRow found = *interface;
  return RouteScope{{std::move(*snapshot)}, found};
}

// Drops the records of routes that ran out after another party removed them from the kernel:
// nothing else would, and a watch would wake for their expiry again and again. A record that
// has not run out stays even without its route, since its creator may be between adding the
// route and recording it.
Status ForgetExpired(const Context& ctx, uint64_t space, IpFamily family, int64_t now_ms) {
  // Read afresh instead of taken from Shown, whose loop may just have removed records from the
  // file.
  Result<json> overlay = ReadRouteOverlay();
  if (!overlay) return overlay.error();
  const auto stale = [&](const json& entry) {
    if (!entry.is_object() || entry.value("namespace", uint64_t{0}) != space) return false;
    // Records don't store a family; a colon in the destination text marks IPv6. A read of one
    // family thus leaves the other family's records for its own read.
    const bool v6 = entry.value("destination", std::string()).find(':') != std::string::npos;
    if (family != IpFamily::kUnspecified && v6 != (family == IpFamily::kIpv6)) return false;
    return Expired(&entry, now_ms);
  };
  const json& routes = (*overlay)["routes"];
  // Keeps an ordinary read from writing the file when nothing has run out.
  if (std::none_of(routes.begin(), routes.end(), stale)) return OkStatus();
  return UpdateTable(ctx, RouteOverlayPath(), [&](json& table) -> Status {
    if (!table.contains("routes") || !table["routes"].is_array()) return OkStatus();
    json& rows = table["routes"];
    // Judges the entries again as the update sees them, since the file may have changed after the
    // read above.
    for (auto it = rows.begin(); it != rows.end();) it = stale(*it) ? rows.erase(it) : it + 1;
    return OkStatus();
  });
}

// The table as the port shows it: interface LUIDs filled in, lifetimes and protocols from the
// overlay, and routes whose valid lifetime ran out removed from the kernel on the way.
Result<std::vector<ForwardRow>> Shown(const Context& ctx, RouteSocket& socket, uint64_t space,
                                      const std::vector<InterfaceRow>& interfaces,
                                      IpFamily family) {
  Result<std::vector<KernelRoute>> routes = KernelRoutes(socket, family);
  if (!routes) return routes.error();
  Result<json> overlay = ReadRouteOverlay();
  if (!overlay) return overlay.error();
  // Taken once, so that the expiry checks, the remaining seconds and ForgetExpired all judge by
  // the same instant.
  const int64_t now = net_emulated::WallMs(ctx);
  std::vector<ForwardRow> v4;
  std::vector<ForwardRow> rest;
  for (KernelRoute& route : *routes) {
    ForwardRow& row = route.row;
    const RouteKey key = KeyOf(space, row);
    const json* entry = route.table == RT_TABLE_MAIN ? FindEntry(*overlay, key) : nullptr;
    if (Expired(entry, now)) {
      const std::string subject = row.destination.ToString();
      // The kernel route goes first and its record second. If the removal fails, the record stays
      // and the next read tries again; the other way round, the route would be left with no record
      // and never expire. A route that is already gone counts as removed.
      Status removed = ChangeRoute(socket, RTM_DELROUTE, 0, row, row.interface_index, row.metric,
                                   RT_TABLE_MAIN, subject);
      if (!removed && !removed.error().HasWinCode(win::kErrorNotFound)) return removed.error();
      if (Status s = PutEntry(ctx, key, std::nullopt); !s) return s.error();
      continue;
    }
    // A link that appeared after the interface table was read has no row yet; its routes are still
    // shown, without a LUID filled in.
    if (const InterfaceRow* interface = FindInterface(interfaces, 0, row.interface_index)) {
      row.interface_luid = interface->luid;
    }
    // The kernel's destination bytes carry no scope, so it is restored from the route's interface.
    if (LinkLocal(row.destination.prefix)) row.destination.prefix.scope_id = row.interface_index;
    if (entry != nullptr) {
      row.protocol = entry->value("protocol", row.protocol);
      row.immortal = entry->value("immortal", false);
      // The stored end becomes seconds from `now` again, undoing EntryFor: validUntil 1,060,000
      // read at 1,020,000 ms leaves 40 seconds.
      row.valid_lifetime = net_emulated::SecondsLeft(Until(entry, "validUntil"), now);
      row.preferred_lifetime = net_emulated::SecondsLeft(Until(entry, "preferredUntil"), now);
    }
    (row.destination.prefix.family == IpFamily::kIpv4 ? v4 : rest).push_back(row);
  }
  // With both families asked for, IPv4 rows come before IPv6 ones, each group in the kernel's
  // order.
  v4.insert(v4.end(), rest.begin(), rest.end());
  // Has to follow the loop. Dropping expired records before the overlay is read would hide them
  // from the loop, and their routes would stay in the kernel for good.
  if (Status s = ForgetExpired(ctx, space, family, now); !s) return s.error();
  return v4;
}

// Goes through Shown and not straight to the kernel, so a route that has run out is removed on the
// way and reported as not found, and the row returned has its protocol and lifetimes from the
// overlay. With several matches that differ in metric, the first one shown is returned.
Result<ForwardRow> FindRoute(const Context& ctx, RouteScope& scope, const ForwardRow& key,
                             const std::string& subject) {
  Result<std::vector<ForwardRow>> rows =
      Shown(ctx, scope.socket, scope.space, scope.interfaces, key.destination.prefix.family);
  if (!rows) return rows.error();
  for (const ForwardRow& row : *rows) {
    if (SameRoute(row, scope.interface.index, key)) return row;
  }
  return NotFound(subject);
}

}  // namespace

Result<std::vector<InterfaceRow>> Interfaces(const Context&) {
  Result<RouteSocket> socket = RouteSocket::Open();
  if (!socket) return socket.error();
  return InterfacesOn(*socket);
}

// Kernel links carry no interface metric: route metrics alone order their routes. Every present
// link has both families.
IpInterfaceRow FamilyEntry(const InterfaceRow& row, IpFamily family) {
  return IpInterfaceRow{row.luid, row.index, family, 0, false, row.oper_status == kIfOperUp};
}

Result<IpInterfaceRow> IpInterface(const Context& ctx, NetLuid luid, IpFamily family) {
  Result<std::vector<InterfaceRow>> rows = netns::Interfaces(ctx);
  if (!rows) return rows.error();
  // LUID 0 is turned away here, because FindInterface would take it as a request to search by
  // index.
  const InterfaceRow* row = luid != 0 ? FindInterface(*rows, luid, 0) : nullptr;
  std::string subject = "luid " + std::to_string(luid);
  if (row == nullptr) return NoInterface(subject);
  // An interface that is known but absent gives "not found", unlike an unknown LUID, which gives
  // "no such interface".
  if (row->presence == InterfacePresence::kAbsent) return NotFound(subject);
  return FamilyEntry(*row, family);
}

Result<std::vector<IpInterfaceRow>> IpInterfaceTable(const Context& ctx, IpFamily family) {
  Result<std::vector<InterfaceRow>> rows = netns::Interfaces(ctx);
  if (!rows) return rows.error();
  std::vector<IpInterfaceRow> out;
  // IPv4 entries come first, then IPv6: two present links and an unspecified family give four
  // rows.
  for (IpFamily each : {IpFamily::kIpv4, IpFamily::kIpv6}) {
    if (family != IpFamily::kUnspecified && family != each) continue;
    for (const InterfaceRow& row : *rows) {
      if (row.presence != InterfacePresence::kAbsent) out.push_back(FamilyEntry(row, each));
    }
  }
  return out;
}

Result<std::vector<UnicastAddressRow>> UnicastAddresses(const Context&, IpFamily family) {
  Result<RouteSocket> socket = RouteSocket::Open();
  if (!socket) return socket.error();
  Result<std::vector<InterfaceRow>> interfaces = InterfacesOn(*socket);
  if (!interfaces) return interfaces.error();
  ifaddrmsg filter{};
  filter.ifa_family = KernelFamily(family);
  std::vector<UnicastAddressRow> out;
  Status dumped =
      DumpEach(*socket, RTM_GETADDR, RTM_NEWADDR, filter,
               [&](const ifaddrmsg& info, const NetlinkAttrs& attrs) {
                 const IpFamily address_family = PortFamily(info.ifa_family);
                 if (address_family == IpFamily::kUnspecified) return;
                 // IPv4 names the interface's own address in IFA_LOCAL (IFA_ADDRESS is the peer's
                 // on a point-to-point link); IPv6 has only IFA_ADDRESS unless a peer is set.
                 std::string_view bytes =
                     attrs.Has(IFA_LOCAL) ? attrs.Get(IFA_LOCAL) : attrs.Get(IFA_ADDRESS);
                 SockAddrInet address = AddressFrom(address_family, bytes);
                 if (LinkLocal(address)) address.scope_id = info.ifa_index;
                 // May be null: links and addresses come from separate dumps, so a link can appear
                 // between them. Its address is still listed, with LUID 0.
                 const InterfaceRow* row = FindInterface(*interfaces, 0, info.ifa_index);
                 out.push_back({row ? row->luid : 0, info.ifa_index, address, info.ifa_prefixlen});
               });
  if (!dumped) return dumped.error();
  return out;
}

// Looks the address up before deleting it, both to tell an unknown interface from an unknown
// address and to learn the prefix length the kernel has for it.
Status DeleteUnicast(const Context& ctx, const UnicastAddressRow& row) {
  const std::string subject = net_emulated::AddressText(row.address);
  Result<std::vector<UnicastAddressRow>> addresses =
      netns::UnicastAddresses(ctx, row.address.family);
  if (!addresses) return addresses.error();
  Result<std::vector<InterfaceRow>> interfaces = netns::Interfaces(ctx);
  if (!interfaces) return interfaces.error();
  const InterfaceRow* interface = FindInterface(*interfaces, row.luid, row.index);
  if (interface == nullptr) return NoInterface(subject);
  // Compares family and bytes but not the scope id, so a link-local address is found whatever
  // scope the caller put in; the interface index already separates equal addresses on different
  // links.
  auto it = std::find_if(addresses->begin(), addresses->end(), [&](const UnicastAddressRow& a) {
    return a.index == interface->index && a.address.family == row.address.family &&
           a.address.bytes == row.address.bytes;
  });
  if (it == addresses->end()) return NotFound(subject);
  Result<RouteSocket> socket = RouteSocket::Open();
  if (!socket) return socket.error();
  ifaddrmsg fixed{};
  fixed.ifa_family = KernelFamily(row.address.family);
  // The length from the kernel's own listing, since the one in the caller's row may differ.
  fixed.ifa_prefixlen = it->on_link_prefix_length;
  fixed.ifa_index = interface->index;
  NetlinkRequest request(RTM_DELADDR, 0, &fixed, sizeof(fixed));
  request.Attr(IFA_LOCAL, row.address.bytes.data(), AddressSize(row.address.family));
  int err = 0;
  if (Status s = socket->Change(request, err); !s) return s;
  // The address can vanish between the listing and this request, which gives the same answer as
  // not finding it in the list.
  if (err == EADDRNOTAVAIL || err == ESRCH) return NotFound(subject);
  if (err != 0) return win::ErrnoError(err, subject);
  return OkStatus();
}

// A read that can also change things: through Shown it deletes expired routes from the kernel and
// their records from the overlay file, so it can fail with the errors of those writes too.
Result<std::vector<ForwardRow>> ForwardTable(const Context& ctx, IpFamily family) {
  Result<Snapshot> snapshot = TakeSnapshot();
  if (!snapshot) return snapshot.error();
  return Shown(ctx, snapshot->socket, snapshot->space, snapshot->interfaces, family);
}

// Works in a fixed order: resolve the interface, clear out expired routes, add to the kernel, then
// record protocol and lifetimes. Without the clearing step, an expired equal route still in the
// kernel would make the add fail as already existing.
Status CreateRoute(const Context& ctx, const ForwardRow& row) {
  const std::string subject = row.destination.ToString();
  Result<RouteScope> scope = ScopeFor(row, subject);
  if (!scope) return scope.error();
  if (scope->interface.presence == InterfacePresence::kAbsent) return NotFound(subject);
  // Routes that ran out are gone before an equal one is added.
  if (Result<std::vector<ForwardRow>> table =
          Shown(ctx, scope->socket, scope->space, scope->interfaces, row.destination.prefix.family);
      !table) {
    return table.error();
  }
  // NLM_F_EXCL makes the kernel refuse an equal route instead of accepting the request silently;
  // RouteOutcome reports that as kErrorObjectAlreadyExists.
  if (Status s = ChangeRoute(scope->socket, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, row,
                             scope->interface.index, row.metric, RT_TABLE_MAIN, subject);
      !s) {
    return s;
  }
  ForwardRow stored = row;
  // The record must carry the kernel's index, since Shown builds its lookup key from the index the
  // kernel reports. A row that came with a LUID and index 0 would otherwise leave a record that
  // matches no route.
  stored.interface_index = scope->interface.index;
  const RouteKey key = KeyOf(scope->space, stored);
  if (Status s = PutEntry(ctx, key, EntryFor(key, row, net_emulated::WallMs(ctx))); !s) {
    // A route whose lifetime could not be recorded would never expire: take it back.
    // (The record's failure is what the caller hears; a failed take-back changes nothing.)
    IgnoreError(ChangeRoute(scope->socket, RTM_DELROUTE, 0, row, scope->interface.index, row.metric,
                            RT_TABLE_MAIN, subject));
    return s;
  }
  return OkStatus();
}

Status DeleteRoute(const Context& ctx, const ForwardRow& row) {
  const std::string subject = row.destination.ToString();
  Result<RouteScope> scope = ScopeFor(row, subject);
  if (!scope) return scope.error();
  Result<ForwardRow> found = FindRoute(ctx, *scope, row, subject);
  if (!found) return found.error();
  // Deletes with the metric of the route found, not the caller's, because the lookup ignores
  // metrics and the kernel matches on them. The record goes only after the kernel route is gone,
  // so a failed delete leaves a mortal route still able to expire.
  if (Status s = ChangeRoute(scope->socket, RTM_DELROUTE, 0, *found, scope->interface.index,
                             found->metric, RT_TABLE_MAIN, subject);
      !s) {
    return s;
  }
  return PutEntry(ctx, KeyOf(scope->space, *found), std::nullopt);
}

// Matches by interface, destination and next hop; the other fields of `key` play no part. Like
// ForwardTable, it removes expired routes on the way.
Result<ForwardRow> GetRoute(const Context& ctx, const ForwardRow& key) {
  const std::string subject = key.destination.ToString();
  Result<RouteScope> scope = ScopeFor(key, subject);
  if (!scope) return scope.error();
  return FindRoute(ctx, *scope, key, subject);
}

// Changes the kernel route only if the metric differs; protocol and lifetimes live in the overlay
// and are replaced as a whole. The lifetimes count from this call: setting 600 seconds on a route
// with 10 left gives it 600 again.
Status SetRoute(const Context& ctx, const ForwardRow& row) {
  const std::string subject = row.destination.ToString();
  Result<RouteScope> scope = ScopeFor(row, subject);
  if (!scope) return scope.error();
  Result<ForwardRow> found = FindRoute(ctx, *scope, row, subject);
  if (!found) return found.error();
  const uint32_t index = scope->interface.index;
  // Going from metric 10 to 20, for example, adds the route with 20 and then deletes the one with
  // 10. If the add fails, the old route and its record are untouched.
  if (found->metric != row.metric) {
    // The metric is part of a kernel route's key: the route with the new metric comes first, so
    // the destination is never without a route, then the old one goes.
    if (Status s = ChangeRoute(scope->socket, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, row, index,
                               row.metric, RT_TABLE_MAIN, subject);
        !s) {
      return s;
    }
    if (Status s = ChangeRoute(scope->socket, RTM_DELROUTE, 0, *found, index, found->metric,
                               RT_TABLE_MAIN, subject);
        !s) {
      return s;
    }
  }
  // Built from the row found, which has the kernel's index. The key holds no metric, so this
  // replaces the existing record even after the metric changed.
  const RouteKey key = KeyOf(scope->space, *found);
  return PutEntry(ctx, key, EntryFor(key, row, net_emulated::WallMs(ctx)));
}

Result<FileHandle> OpenChangeSocket(NetTable table) {
  // Route groups are the default; the next two lines replace them for interfaces and addresses.
  uint32_t groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (table == NetTable::kInterfaces) groups = RTMGRP_LINK;
  if (table == NetTable::kAddresses) groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  // Must not block: DrainChanges keeps receiving until nothing is left, and on a blocking socket
  // it would wait there for the next change.
  FileHandle socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (socket.native() < 0) return win::ErrnoError(errno, "route netlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Binding with this mask is what joins the groups; the port id stays 0, so the kernel assigns
  // one.
  local.nl_groups = groups;
  if (::bind(socket.native(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    return win::ErrnoError(errno, "route netlink groups");
  }
  return socket;
}

namespace {

// Whether one announcement changes what the port shows of `table`: route announcements count
// for the main table only (an address brings local-table routes with it, which are no route
// change here).
bool Counts(NetTable table, std::string_view message) {
  // Sockets for the other tables have joined only the groups of their own kind, so whatever
  // arrives there counts.
  if (table != NetTable::kRoutes) return true;
  nlmsghdr header;
  if (message.size() < sizeof(header) + sizeof(rtmsg)) return false;
  // Copied out instead of cast, as the bytes in the buffer need not be aligned for the structure.
  std::memcpy(&header, message.data(), sizeof(header));
  if (header.nlmsg_type != RTM_NEWROUTE && header.nlmsg_type != RTM_DELROUTE) return false;
  const std::string_view payload = message.substr(sizeof(header));
  rtmsg route;
  std::memcpy(&route, payload.data(), sizeof(route));
  // Looks for the table id in RTA_TABLE first, as KernelRoutes does, since the 8-bit header field
  // can't hold every id.
  return NetlinkAttrs(payload, sizeof(rtmsg)).U32(RTA_TABLE, route.rtm_table) == RT_TABLE_MAIN;
}

}  // namespace

// Reads on after the first change it finds, because whatever stays queued would keep the socket
// readable and wake the watcher again for nothing.
bool DrainChanges(const FileHandle& socket, NetTable table) {
  bool changed = false;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ReceiveFromKernel(socket.native(), buffer.data(), buffer.size());
    // ENOBUFS: announcements were lost because the queue overflowed, which may hide a change.
    if (got == -ENOBUFS) {
      // Counted as a change, since a needless reread of the table costs less than a missed one.
      // The loop then goes on to what is still queued.
      changed = true;
      continue;
    }
    // Nothing more to read, or another receive error: either way the answer is what has been seen
    // so far.
    if (got <= 0) return changed;
    size_t at = 0;
    while (at + sizeof(nlmsghdr) <= static_cast<size_t>(got)) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + at, sizeof(header));
      // A length below the header size would keep `at` from advancing properly (0 would loop
      // forever), and one past the received bytes would read beyond them. The rest of the datagram
      // is dropped.
      if (header.nlmsg_len < sizeof(header) || at + header.nlmsg_len > static_cast<size_t>(got)) {
        break;
      }
      if (Counts(table, std::string_view(buffer.data() + at, header.nlmsg_len))) changed = true;
      // Messages start on 4-byte boundaries, so a length of 45 moves on by 48.
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

// Looks at the overlay alone, without asking the kernel. No value means nothing recorded here will
// expire. The time may already have passed, if a route ran out and its table hasn't been read
// since; reading the table through Shown clears such a record, so a watch should do that before it
// asks again.
Result<std::optional<int64_t>> EarliestRouteExpiry() {
  Result<uint64_t> space = CurrentNamespaceId();
  if (!space) return space.error();
  Result<json> overlay = ReadRouteOverlay();
  if (!overlay) return overlay.error();
  std::optional<int64_t> earliest;
  for (const json& entry : (*overlay)["routes"]) {
    // Records of other name spaces share the file, and their expiry is no concern of this one.
    if (!entry.is_object() || entry.value("namespace", uint64_t{0}) != *space ||
        entry.value("immortal", false)) {
      continue;
    }
    const std::optional<int64_t> until = Until(&entry, "validUntil");
    if (until && (!earliest || *until < *earliest)) earliest = until;
  }
  return earliest;
}

}  // namespace vantora::platform::netns
