// The IP helper port's emulated backend: rows come from <machine root>/net/*.json, changes are
// made under the tables' locks, and route lifetimes run on the caller's clock. Also the
// per-interface DNS values, which live in the registry port on every backend of this machine.
#include <algorithm>
#include <functional>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/split.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/iphelper_backend.h"
#include "client/runtime/platform/iphelper/net_tables_emulated.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::platform::iphelper_backend {
namespace {

using namespace net_emulated;

std::string RouteSubject(const ForwardRow& row) { return row.destination.ToString(); }

// The stored LUID is compared with the resolved interface and not with the key, whose LUID may be
// 0 when it names the interface by index. Metric, protocol and lifetimes take no part, so two
// routes that differ only in metric count as the same route. The scope ids of destination and next
// hop do count.
bool SameKey(const ForwardRow& stored, const InterfaceRow& interface, const ForwardRow& key) {
  return stored.interface_luid == interface.luid && stored.destination == key.destination &&
         stored.next_hop == key.next_hop;
}

// Turns seconds from now into deadlines in milliseconds, with no deadline for an infinite
// lifetime. With now_ms at 1000000, a lifetime of 60 gives 1060000.
void SetLifetimes(RouteEntry& entry, const ForwardRow& row, int64_t now_ms) {
  auto until = [&](uint32_t seconds) -> std::optional<int64_t> {
    if (seconds == kInfiniteLifetime) return std::nullopt;
    // The cast comes before the multiplication because an immortal route may carry a lifetime far
    // above 3600, and its milliseconds would overflow 32 bits.
    return now_ms + static_cast<int64_t>(seconds) * 1000;
  };
  entry.valid_until_ms = until(row.valid_lifetime);
  entry.preferred_until_ms = until(row.preferred_lifetime);
}

// The lifetimes inside entry.row are those the route was created with, and SetRoute renews just
// the deadlines. Rows handed to callers therefore have both members replaced by the seconds left.
ForwardRow Shown(const RouteEntry& entry, int64_t now_ms) {
  ForwardRow row = entry.row;
  row.valid_lifetime = SecondsLeft(entry.valid_until_ms, now_ms);
  row.preferred_lifetime = SecondsLeft(entry.preferred_until_ms, now_ms);
  return row;
}

// The routes bit is set only if a route was removed, so an update that drops nothing does not mark
// the table as changed by itself.
void DropExpired(NetState& state, int64_t now_ms, unsigned& changed) {
  const size_t before = state.routes.size();
  std::erase_if(state.routes, [&](const RouteEntry& e) { return e.Expired(now_ms); });
  if (state.routes.size() != before) changed |= kRoutesBit;
}

// Under the tables' locks, with expired routes dropped: finds the interface the route names (2
// when there is none) and hands it to `change`.
using RouteChange =
    std::function<Status(NetState& state, unsigned& changed, const InterfaceRow* interface)>;
Status UpdateRoutes(const Context& ctx, const ForwardRow& row, const std::string& subject,
                    int64_t now, const RouteChange& change) {
  return UpdateNet(ctx, [&](NetState& state, unsigned& changed) -> Status {
    // Expired routes go first, so CreateRoute can add a route again after its lifetime ran out
    // instead of answering 5010.
    DropExpired(state, now, changed);
    // The rows stay in a local because `interface` points into them and must hold until `change`
    // returns.
    const std::vector<InterfaceRow> rows = state.Interfaces();
    const InterfaceRow* interface = FindInterface(rows, row.interface_luid, row.interface_index);
    if (interface == nullptr) return NoInterface(subject);
    return change(state, changed, interface);
  });
}

Result<std::vector<InterfaceRow>> Interfaces(const Context&) {
  // Interface rows are merged from the links and the overlay records, so those two tables are what
  // this read asks for.
  Result<NetState> state = ReadNet(kLinksBit | kRecordsBit);
  if (!state) return state.error();
  return state->Interfaces();
}

// The per-family entry of one interface row; nothing when the interface is absent or does not
// have the family enabled.
std::optional<IpInterfaceRow> FamilyEntry(const NetState& state, const InterfaceRow& row,
                                          IpFamily family) {
  // An absent row is not looked up by index, as that number may now belong to another link whose
  // settings would then be shown for the wrong adapter.
  const LinkEntry* link =
      row.presence == InterfacePresence::kAbsent ? nullptr : state.Link(row.index);
  if (link == nullptr) return std::nullopt;
  const std::optional<IpSettings>& settings =
      family == IpFamily::kIpv4 ? link->ipv4 : link->ipv6;
  // Settings that are not set mean that the family is not enabled on the link.
  if (!settings.has_value()) return std::nullopt;
  return IpInterfaceRow{row.luid,
                        row.index,
                        family,
                        settings->metric,
                        settings->automatic_metric,
                        settings->connected};
}

Result<IpInterfaceRow> IpInterface(const Context&, NetLuid luid, IpFamily family) {
  const std::string subject = LuidSubject(luid);
  Result<NetState> state = ReadNet(kLinksBit | kRecordsBit);
  if (!state) return state.error();
  const std::vector<InterfaceRow> rows = state->Interfaces();
  // LUID 0 has to be caught here, since FindInterface would take it as a request to search by
  // index 0.
  const InterfaceRow* row = luid != 0 ? FindInterface(rows, luid, 0) : nullptr;
  if (row == nullptr) return NoInterface(subject);
  std::optional<IpInterfaceRow> entry = FamilyEntry(*state, *row, family);
  // The interface exists but has no entry for this family, hence 1168 where an unknown LUID gives
  // 2.
  if (!entry) return NotFound(subject);
  return *entry;
}

Result<std::vector<IpInterfaceRow>> IpInterfaceTable(const Context&, IpFamily family) {
  Result<NetState> state = ReadNet(kLinksBit | kRecordsBit);
  if (!state) return state.error();
  const std::vector<InterfaceRow> rows = state->Interfaces();
  std::vector<IpInterfaceRow> out;
  // The outer loop runs over the families, which puts the IPv4 entries first and keeps interface
  // table order within each family. All entries come from the one state read above.
  for (IpFamily each : {IpFamily::kIpv4, IpFamily::kIpv6}) {
    if (family != IpFamily::kUnspecified && family != each) continue;
    for (const InterfaceRow& row : rows) {
      if (std::optional<IpInterfaceRow> entry = FamilyEntry(*state, row, each)) {
        out.push_back(*entry);
      }
    }
  }
  return out;
}

Result<std::vector<UnicastAddressRow>> UnicastAddresses(const Context&, IpFamily family) {
  Result<NetState> state = ReadNet(kLinksBit | kRecordsBit | kAddressesBit);
  if (!state) return state.error();
  const std::vector<InterfaceRow> rows = state->Interfaces();
  std::vector<UnicastAddressRow> out;
  for (const AddressEntry& entry : state->addresses) {
    if (family != IpFamily::kUnspecified && entry.address.family != family) continue;
    // An address entry stores an index and no LUID, so the LUID is taken from the interface table.
    // Present rows precede retained ones there, so the live link wins if both carry the index. An
    // address whose index matches no row is still listed, with LUID 0.
    const InterfaceRow* row = FindInterface(rows, 0, entry.index);
    out.push_back({row ? row->luid : 0, entry.index, entry.address, entry.prefix_length});
  }
  return out;
}

Status DeleteUnicast(const Context& ctx, const UnicastAddressRow& row) {
  const std::string subject = AddressText(row.address);
  return UpdateNet(ctx, [&](NetState& state, unsigned& changed) -> Status {
    const std::vector<InterfaceRow> rows = state.Interfaces();
    const InterfaceRow* interface = FindInterface(rows, row.luid, row.index);
    if (interface == nullptr) return NoInterface(subject);
    const size_t before = state.addresses.size();
    // The index comes from the interface that was found, so a row that names it by LUID works
    // whatever its own index says. The prefix length is not compared.
    std::erase_if(state.addresses, [&](const AddressEntry& e) {
      return e.index == interface->index && e.address == row.address;
    });
    // The error can be returned straight from the update, as nothing else was altered that would
    // have to be kept.
    if (state.addresses.size() == before) return NotFound(subject);
    changed |= kAddressesBit;
    return OkStatus();
  });
}

Result<std::vector<ForwardRow>> ForwardTable(const Context& ctx, IpFamily family) {
  Result<NetState> state = ReadNet(kRoutesBit);
  if (!state) return state.error();
  const int64_t now = WallMs(ctx);
  // Two lists place IPv4 first while each family keeps the order in which its routes were added.
  std::vector<ForwardRow> v4;
  std::vector<ForwardRow> rest;
  for (const RouteEntry& entry : state->routes) {
    // This is a plain read, so expired routes are hidden here but not removed; the next route
    // update drops them.
    if (entry.Expired(now)) continue;
    const IpFamily route_family = entry.row.destination.prefix.family;
    if (family != IpFamily::kUnspecified && route_family != family) continue;
    (route_family == IpFamily::kIpv4 ? v4 : rest).push_back(Shown(entry, now));
  }
  v4.insert(v4.end(), rest.begin(), rest.end());
  return v4;
}

Status CreateRoute(const Context& ctx, const ForwardRow& row) {
  const std::string subject = RouteSubject(row);
  // One clock reading serves both to drop expired routes and to set the new deadlines, so the two
  // steps agree on what "now" is.
  const int64_t now = WallMs(ctx);
  return UpdateRoutes(
      ctx, row, subject, now,
      [&](NetState& state, unsigned& changed, const InterfaceRow* interface) -> Status {
        // The interface has a row, so the answer is 1168 and not the 2 that UpdateRoutes gives for
        // an unknown one.
        if (interface->presence == InterfacePresence::kAbsent) return NotFound(subject);
        for (const RouteEntry& entry : state.routes) {
          if (SameKey(entry.row, *interface, row)) {
            return Error::Win(win::kErrorObjectAlreadyExists, subject + ": the route exists");
          }
        }
        RouteEntry entry;
        entry.row = row;
        // Both members are overwritten from the table row, because the caller may have given just
        // one of them. SameKey relies on the stored LUID being filled in.
        entry.row.interface_luid = interface->luid;
        entry.row.interface_index = interface->index;
        SetLifetimes(entry, row, now);
        // Appending at the end keeps the order of addition that ForwardTable shows.
        state.routes.push_back(std::move(entry));
        changed |= kRoutesBit;
        return OkStatus();
      });
}

Status DeleteRoute(const Context& ctx, const ForwardRow& row) {
  const std::string subject = RouteSubject(row);
  const int64_t now = WallMs(ctx);
  // The outcome is kept outside the update, so a missing route can be reported while the update
  // itself succeeds and its other changes are written.
  Status found = OkStatus();
  Status written = UpdateRoutes(
      ctx, row, subject, now,
      [&](NetState& state, unsigned& changed, const InterfaceRow* interface) -> Status {
        const size_t before = state.routes.size();
        std::erase_if(state.routes,
                      [&](const RouteEntry& e) { return SameKey(e.row, *interface, row); });
        if (state.routes.size() != before) {
          changed |= kRoutesBit;
        } else {
          // The route is gone; routes that expired on the way are still removed for good.
          found = NotFound(subject);
        }
        return OkStatus();
      });
  // A failed update takes precedence, since `found` starts as success and may not have been set.
  if (!written) return written;
  return found;
}

Result<ForwardRow> GetRoute(const Context& ctx, const ForwardRow& key) {
  const std::string subject = RouteSubject(key);
  Result<NetState> state = ReadNet();
  if (!state) return state.error();
  const std::vector<InterfaceRow> rows = state->Interfaces();
  // The key is resolved to a table row first, so a key with just an index finds the same route as
  // one with the LUID.
  const InterfaceRow* interface = FindInterface(rows, key.interface_luid, key.interface_index);
  if (interface == nullptr) return NoInterface(subject);
  const int64_t now = WallMs(ctx);
  for (const RouteEntry& entry : state->routes) {
    // An expired route can remain in the table until the next update, so it has to be treated as
    // gone here.
    if (!entry.Expired(now) && SameKey(entry.row, *interface, key)) return Shown(entry, now);
  }
  return NotFound(subject);
}

Status SetRoute(const Context& ctx, const ForwardRow& row) {
  const std::string subject = RouteSubject(row);
  const int64_t now = WallMs(ctx);
  Status found = OkStatus();
  Status written = UpdateRoutes(
      ctx, row, subject, now,
      [&](NetState& state, unsigned& changed, const InterfaceRow* interface) -> Status {
        for (RouteEntry& entry : state.routes) {
          // CreateRoute refuses a second route with the same key, so the search stops at the first
          // match.
          if (!SameKey(entry.row, *interface, row)) continue;
          // The key members are left alone; a route is moved to another interface or next hop by
          // deleting and creating it.
          entry.row.metric = row.metric;
          entry.row.protocol = row.protocol;
          entry.row.immortal = row.immortal;
          // Both deadlines start afresh: a route with 5 seconds left that is set to 60 has 60
          // again, not 65.
          SetLifetimes(entry, row, now);
          changed |= kRoutesBit;
          return OkStatus();
        }
        // The route is gone; routes that expired on the way are still removed for good.
        found = NotFound(subject);
        return OkStatus();
      });
  if (!written) return written;
  return found;
}

// The DNS values of one stack are read no further than this; a larger value counts as unset.
constexpr size_t kDnsValueCap = 2048;

// The path adds the braces itself, so `guid` must come without them, as CanonicalGuid gives it.
std::string InterfaceKeyPath(std::string_view stack, const std::string& guid) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + std::string(stack) +
         "\\Parameters\\Interfaces\\{" + guid + "}";
}

// NameServer, else DhcpNameServer, of one stack: addresses separated by commas or blanks.
void AppendStackDnsServers(std::string_view stack, const std::string& guid,
                           std::vector<netaddr::Address>& out) {
  Result<RegKey> key = OpenKey(Hive::kLocalMachine, InterfaceKeyPath(stack, guid));
  // A stack without a key for this interface adds nothing, and the caller sees no error.
  if (!key) return;
  for (const char* name : {"NameServer", "DhcpNameServer"}) {
    Result<RegValue> value = QueryValue(*key, name, kDnsValueCap);
    Result<std::string> text = value ? value->AsString() : Result<std::string>(value.error());
    // A value that is missing, too large, not text or blank lets the loop go on to DhcpNameServer.
    // An empty NameServer therefore means that the DHCP servers apply.
    if (!text || strings::TrimAsciiWhitespace(*text).empty()) continue;
    std::string list = *text;
    // With commas turned into blanks a single split handles both separators. A comma followed by a
    // blank leaves an empty item, which does not parse as an address and is skipped.
    std::replace(list.begin(), list.end(), ',', ' ');
    for (std::string_view item : strings::Split(list, ' ')) {
      if (Result<netaddr::Address> address = netaddr::Address::Parse(item)) {
        out.push_back(*address);
      }
    }
    // The first value with text ends the search, even if none of its items was an address; the two
    // values are not merged.
    return;
  }
}

// The names resolve to the functions of this unnamed namespace, which hide the port's own
// functions of the same names further out. Calls through the table therefore do not pass the fault
// shim a second time.
constexpr Ops kEmulated = {
    .interfaces = Interfaces,
    .ip_interface = IpInterface,
    .ip_interface_table = IpInterfaceTable,
    .unicast_addresses = UnicastAddresses,
    .delete_unicast = DeleteUnicast,
    .forward_table = ForwardTable,
    .create_route = CreateRoute,
    .delete_route = DeleteRoute,
    .get_route = GetRoute,
    .set_route = SetRoute,
};

}  // namespace

// The table has static storage, so a pointer to it stays valid for the whole run.
const Ops& EmulatedOps() { return kEmulated; }

// Servers are added behind what `out` already holds, and one configured in both stacks appears
// twice.
void AppendDnsServers(const std::string& guid, std::vector<netaddr::Address>& out) {
  AppendStackDnsServers("Tcpip", guid, out);
  AppendStackDnsServers("Tcpip6", guid, out);
}

Status WriteInterfaceDns(const Context& ctx, const std::string& guid,
                         const DnsInterfaceSettings& settings) {
  // One call writes to one stack; setting servers for both takes two calls, with and without
  // kDnsSettingIpv6.
  const std::string key_path =
      InterfaceKeyPath((settings.flags & kDnsSettingIpv6) ? "Tcpip6" : "Tcpip", guid);
  Result<RegCreated> key = CreateKey(ctx, Hive::kLocalMachine, key_path);
  if (!key) return key.error();
  // The flag decides and not the text: an empty string with the flag set is written and clears the
  // value, while text without its flag is ignored.
  if (settings.flags & kDnsSettingNameServer) {
    if (Status s = SetValue(ctx, key->key, "NameServer", RegValue::Sz(settings.name_server)); !s) {
      return s;
    }
  }
  // The values are written one after the other, so if this write fails a NameServer set above
  // stays in place. AppendStackDnsServers does not read ProfileNameServer, so it does not show up
  // in the adapters' server lists.
  if (settings.flags & kDnsSettingProfileNameServer) {
    if (Status s = SetValue(ctx, key->key, "ProfileNameServer",
                            RegValue::Sz(settings.profile_name_server));
        !s) {
      return s;
    }
  }
  return OkStatus();
}

}  // namespace vantora::platform::iphelper_backend
