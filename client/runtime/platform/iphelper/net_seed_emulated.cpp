// Seeding, showing and mutating the emulated network tables.
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/iphelper/net_tables_emulated.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

using namespace net_emulated;
using nlohmann::json;

Error BadSeed(const std::string& what) {
  return Error::Win(win::kErrorInvalidParameter, "network seed: " + what);
}

// An absent or null member leaves `out` as it was and counts as success, so the value the caller
// put there is the default. False means the member is there but does not convert, such as text
// under a numeric key.
template <typename T>
bool Get(const json& row, const char* key, T& out) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Tells a missing member (still nullopt) from one that was given as 0, which the route overrides
// and lifetimes depend on. Reading into a plain T first selects the overload above and keeps `out`
// untouched on failure.
template <typename T>
bool Get(const json& row, const char* key, std::optional<T>& out) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return true;
  T value{};
  if (!Get(row, key, value)) return false;
  out = value;
  return true;
}

// Nullopt means the family is not enabled on the interface. That is the result for a missing
// member, for one that is not an object, and for settings with a member of the wrong type.
std::optional<IpSettings> SeedSettings(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_object()) return std::nullopt;
  IpSettings settings;
  if (!Get(*it, "metric", settings.metric) ||
      !Get(*it, "automaticMetric", settings.automatic_metric) ||
      !Get(*it, "connected", settings.connected)) {
    return std::nullopt;
  }
  return settings;
}

// Builds one link and one identity record per row, both under the same index. The lists in `state`
// are emptied at once, which is harmless on error because UpdateNet writes nothing when its
// callback fails.
Status SeedInterfaces(const json& rows, NetState& state) {
  if (!rows.is_array()) return BadSeed("\"interfaces\" is not a list");
  state.links.clear();
  state.records.clear();
  for (const json& row : rows) {
    if (!row.is_object()) return BadSeed("an interface is not an object");
    LinkEntry link;
    OverlayRow record;
    std::string presence = "present";
    std::optional<bool> up;
    bool ok = Get(row, "index", record.index) && Get(row, "name", link.link.name) &&
              Get(row, "guid", record.guid) && Get(row, "luid", record.luid) &&
              Get(row, "alias", record.alias) && Get(row, "description", record.description) &&
              Get(row, "type", link.link.if_type) && Get(row, "operStatus", record.oper_status) &&
              Get(row, "presence", presence) && Get(row, "up", up);
    // An owner that is present has to parse; otherwise the row is refused instead of seeding an
    // adapter that nobody holds.
    if (auto owner = row.find("owner"); ok && owner != row.end()) {
      record.owner = OwnerFromJson(*owner);
      ok = record.owner.has_value();
    }
    if (!ok || record.index == 0) return BadSeed("malformed interface " + row.dump());
    // The default always passes the length check below: the longest one, "if4294967295", has 12
    // bytes.
    if (link.link.name.empty()) link.link.name = "if" + std::to_string(record.index);
    if (link.link.name.size() > 15) return BadSeed("link name over 15 bytes: " + link.link.name);
    link.link.index = record.index;
    // An explicit "up" decides the link state; without it, every operStatus except down counts as
    // up.
    link.link.up = up.value_or(record.oper_status != kIfOperDown);
    link.ipv4 = SeedSettings(row, "ipv4");
    link.ipv6 = SeedSettings(row, "ipv6");
    // The record repeats the link's name and type, so they are still known when the link is gone.
    // The copy has to come before `link` is moved into the list below.
    record.link = link.link.name;
    record.if_type = link.link.if_type;
    record.presence_unknown = presence == "unknown";
    // An absent adapter gets only a retained record and no link. "unknown" keeps its link and is
    // marked in the record instead.
    if (presence == "absent") {
      record.retained = true;
    } else if (presence != "present" && presence != "unknown") {
      return BadSeed("presence \"" + presence + "\"");
    } else {
      state.links.push_back(std::move(link));
    }
    state.records.push_back(std::move(record));
  }
  return OkStatus();
}

// "192.168.1.10/24" (a zone allowed before the slash).
Result<std::pair<SockAddrInet, uint8_t>> AddressWithLength(const std::string& text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos) return BadSeed("no prefix length in \"" + text + "\"");
  Result<SockAddrInet> address = ParseAddressText(text.substr(0, slash));
  int length = -1;
  try {
    length = std::stoi(text.substr(slash + 1));
  } catch (const std::exception&) {
  }
  if (!address || length < 0 || length > 255) return BadSeed("address \"" + text + "\"");
  return std::pair{*address, static_cast<uint8_t>(length)};
}

Status SeedAddresses(const json& rows, NetState& state) {
  if (!rows.is_array()) return BadSeed("\"addresses\" is not a list");
  state.addresses.clear();
  for (const json& row : rows) {
    AddressEntry entry;
    std::string text;
    // A missing "address" passes this check but leaves `text` empty, and AddressWithLength then
    // refuses it for having no slash.
    if (!row.is_object() || !Get(row, "index", entry.index) || !Get(row, "address", text)) {
      return BadSeed("malformed address " + row.dump());
    }
    auto parsed = AddressWithLength(text);
    if (!parsed) return parsed.error();
    entry.address = parsed->first;
    entry.prefix_length = parsed->second;
    state.addresses.push_back(entry);
  }
  return OkStatus();
}

// Turns one route object into a table entry, for seeds and for route patches alike. `state` is
// only read, to complete the interface members, so the interfaces have to be in it already.
// Lifetimes in seconds become absolute times counted from `now_ms`.
Result<RouteEntry> SeedRoute(const json& row, const NetState& state, int64_t now_ms) {
  if (!row.is_object()) return BadSeed("a route is not an object");
  RouteEntry entry;
  ForwardRow& f = entry.row;
  std::string destination;
  std::string next_hop;
  std::optional<uint32_t> valid;
  std::optional<uint32_t> preferred;
  std::optional<uint16_t> family;
  std::optional<uint8_t> prefix_length;
  const bool ok = Get(row, "destination", destination) && Get(row, "index", f.interface_index) &&
                  Get(row, "luid", f.interface_luid) && Get(row, "nextHop", next_hop) &&
                  Get(row, "metric", f.metric) && Get(row, "protocol", f.protocol) &&
                  Get(row, "immortal", f.immortal) && Get(row, "validLifetime", valid) &&
                  Get(row, "preferredLifetime", preferred) && Get(row, "family", family) &&
                  Get(row, "prefixLength", prefix_length);
  if (!ok) return BadSeed("malformed route " + row.dump());
  auto parsed = AddressWithLength(destination);
  if (!parsed) return parsed.error();
  f.destination = IpPrefixRow{parsed->first, parsed->second};
  if (next_hop.empty()) {
    // An on-link route is stored as an all-zero next hop of the destination's family, taken from
    // the text before any "family" override applies.
    f.next_hop = SockAddrInet::Unspecified(parsed->first.family);
  } else {
    Result<SockAddrInet> hop = ParseAddressText(next_hop);
    if (!hop) return BadSeed("next hop \"" + next_hop + "\"");
    f.next_hop = *hop;
  }
  if (family) f.destination.prefix.family = static_cast<IpFamily>(*family);
  if (prefix_length) f.destination.prefix_length = *prefix_length;
  // The interface members complete each other from the interface table when one is missing.
  for (const InterfaceRow& interface : state.Interfaces()) {
    // With "index" 12 and no "luid", the luid comes from the interface at index 12, and the other
    // way round. When both are given, neither is changed, even if they name different interfaces.
    if (f.interface_luid == 0 && interface.index == f.interface_index) {
      f.interface_luid = interface.luid;
    } else if (f.interface_index == 0 && interface.luid == f.interface_luid) {
      f.interface_index = interface.index;
    }
  }
  if (f.interface_index == 0 && f.interface_luid == 0) return BadSeed("route without interface");
  // Nullopt stands for a route that does not expire, which is how both a missing lifetime and the
  // infinite value are stored. A lifetime of 30 seeded at 1,000,000 ms gives 1,030,000. The
  // widening to int64_t comes before the multiplication, which could overflow 32 bits.
  auto until = [&](std::optional<uint32_t> seconds) -> std::optional<int64_t> {
    if (!seconds || *seconds == kInfiniteLifetime) return std::nullopt;
    return now_ms + static_cast<int64_t>(*seconds) * 1000;
  };
  entry.valid_until_ms = until(valid);
  // Without a preferred lifetime of its own, a route stays preferred for as long as it is valid.
  entry.preferred_until_ms = until(preferred ? preferred : valid);
  return entry;
}

Status SeedRoutes(const json& rows, NetState& state, int64_t now_ms) {
  if (!rows.is_array()) return BadSeed("\"routes\" is not a list");
  // Collected apart from `state`, so the old routes are replaced only once every row has parsed.
  std::vector<RouteEntry> routes;
  for (const json& row : rows) {
    Result<RouteEntry> entry = SeedRoute(row, state, now_ms);
    if (!entry) return entry.error();
    routes.push_back(std::move(*entry));
  }
  state.routes = std::move(routes);
  return OkStatus();
}

// The key is interface index, destination and next hop. Luid, metric, protocol and lifetimes are
// left out, which lets "set_route" change them and lets "delete_route" work without them.
bool SameRouteKey(const ForwardRow& a, const ForwardRow& b) {
  return a.interface_index == b.interface_index && a.destination == b.destination &&
         a.next_hop == b.next_hop;
}

// Keeps the identity an adapter has now in its record, so it survives the change of its link.
OverlayRow& PinIdentity(NetState& state, uint32_t index) {
  // Taken from the merged rows and not from the record, because an adapter may have no record yet,
  // or one without a guid or luid.
  InterfaceRow current;
  for (const InterfaceRow& row : state.Interfaces()) {
    if (row.index == index) current = row;
  }
  OverlayRow* record = nullptr;
  for (OverlayRow& r : state.records) {
    if (r.index == index) record = &r;
  }
  // Adding a record may move the whole list, so the returned reference holds only until `records`
  // is changed again.
  if (record == nullptr) record = &state.records.emplace_back();
  record->index = index;
  if (const LinkEntry* link = state.Link(index)) record->link = link->link.name;
  record->guid = current.guid;
  record->luid = current.luid;
  record->if_type = current.if_type;
  return *record;
}

// Carries out one mutation as a single update of the tables. Errors leave the callback before
// UpdateNet writes, so a refused patch changes nothing, even where `changed` or `state` was
// already touched.
Status ApplyPatch(const Context& ctx, const std::string& name, const json& value) {
  // Has to come before the UpdateNet call below, since SeedNet runs its own UpdateNet and takes
  // the same locks.
  if (name == "seed") return SeedNet(ctx, value);
  const int64_t now = WallMs(ctx);
  return UpdateNet(ctx, [&](NetState& state, unsigned& changed) -> Status {
    if (name == "add_route" || name == "delete_route" || name == "set_route") {
      Result<RouteEntry> route = SeedRoute(value, state, now);
      if (!route) return route.error();
      changed |= kRoutesBit;
      if (name == "add_route") {
        state.routes.push_back(std::move(*route));
        return OkStatus();
      }
      // Only the first route with the key is deleted or replaced. Returning right after the erase
      // matters, because `it` is no longer valid then.
      for (auto it = state.routes.begin(); it != state.routes.end(); ++it) {
        if (!SameRouteKey(it->row, route->row)) continue;
        if (name == "delete_route") {
          state.routes.erase(it);
        } else {
          *it = std::move(*route);
        }
        return OkStatus();
      }
      return Error::Win(win::kErrorNotFound, "network patch: no route " + value.dump());
    }
    uint32_t index = 0;
    // A value that is not an object ends here too: Get finds no member in it, and the index stays
    // 0.
    if (!Get(value, "index", index) || index == 0) return BadSeed("patch without index");
    // Both interface patches need a live link, so an adapter kept only as a retained record can be
    // neither removed nor reindexed.
    if (state.Link(index) == nullptr) return BadSeed("no link at index " + std::to_string(index));
    if (name == "remove_interface") {
      bool retain = false;
      if (!Get(value, "retain", retain)) return BadSeed("retain");
      // The identity has to be pinned while the link still exists, since the merged row it is
      // copied from needs that link. Without "retain" the record is dropped again, and `record`
      // must not be used after that.
      OverlayRow& record = PinIdentity(state, index);
      record.retained = retain;
      if (!retain)
        std::erase_if(state.records, [&](const OverlayRow& r) { return r.index == index; });
      std::erase_if(state.links, [&](const LinkEntry& e) { return e.link.index == index; });
      std::erase_if(state.addresses, [&](const AddressEntry& e) { return e.index == index; });
      std::erase_if(state.routes,
                    [&](const RouteEntry& e) { return e.row.interface_index == index; });
      // Marks the four tables as changed whether or not each of them held rows of this interface,
      // so all their generations move together.
      changed = kAllTables;
      return OkStatus();
    }
    if (name == "reindex_interface") {
      uint32_t to = 0;
      // The new index must not belong to a link. This also refuses a move to the index the adapter
      // already has.
      if (!Get(value, "to", to) || to == 0 || state.Link(to) != nullptr) return BadSeed("to");
      // Pins the identity under the old index first and then renumbers the record, so going from
      // 12 to 40 keeps guid and luid. Links, addresses and routes follow below; a row left at 12
      // would point at no adapter.
      PinIdentity(state, index).index = to;
      for (LinkEntry& e : state.links) {
        if (e.link.index == index) e.link.index = to;
      }
      for (AddressEntry& e : state.addresses) {
        if (e.index == index) e.index = to;
      }
      for (RouteEntry& e : state.routes) {
        if (e.row.interface_index == index) e.row.interface_index = to;
      }
      changed = kAllTables;
      return OkStatus();
    }
    return BadSeed("unknown patch \"" + name + "\"");
  });
}

json SettingsDump(const IpSettings& s) {
  return {
      {"metric", s.metric}, {"automaticMetric", s.automatic_metric}, {"connected", s.connected}};
}

}  // namespace

Status SeedNet(const Context& ctx, const json& seed) {
  if (!seed.is_object()) return BadSeed("not an object");
  // Names are checked before any lock is taken, so a misspelt table is refused instead of being
  // silently skipped.
  for (const auto& [key, value] : seed.items()) {
    if (key != "interfaces" && key != "addresses" && key != "routes") {
      return BadSeed("unknown member \"" + key + "\"");
    }
  }
  const int64_t now = WallMs(ctx);
  return UpdateNet(ctx, [&](NetState& state, unsigned& changed) -> Status {
    // Interfaces go first because SeedRoute looks up index and luid in the state built here. A
    // seed without "interfaces" resolves its routes against the adapters already in the tables.
    if (seed.contains("interfaces")) {
      if (Status s = SeedInterfaces(seed["interfaces"], state); !s) return s;
      changed |= kLinksBit | kRecordsBit;
    }
    if (seed.contains("addresses")) {
      if (Status s = SeedAddresses(seed["addresses"], state); !s) return s;
      changed |= kAddressesBit;
    }
    if (seed.contains("routes")) {
      if (Status s = SeedRoutes(seed["routes"], state, now); !s) return s;
      changed |= kRoutesBit;
    }
    return OkStatus();
  });
}

// Reads one snapshot of the tables and writes it in the form SeedNet accepts. Interfaces are the
// merged rows, so derived guids, luids and aliases appear as explicit values.
Result<json> DumpNet(const Context& ctx) {
  Result<NetState> state = ReadNet();
  if (!state) return state.error();
  json out = {
      {"interfaces", json::array()}, {"addresses", json::array()}, {"routes", json::array()}};
  for (const InterfaceRow& row : state->Interfaces()) {
    json item = {{"index", row.index},
                 {"guid", row.guid},
                 {"luid", row.luid},
                 {"alias", row.alias},
                 {"description", row.description},
                 {"type", row.if_type},
                 {"operStatus", row.oper_status},
                 {"presence", PresenceName(row.presence)}};
    // A live adapter takes its name and family settings from its link. For an absent one only the
    // name remembered in its record is left.
    if (const LinkEntry* link = state->Link(row.index);
        link && row.presence != InterfacePresence::kAbsent) {
      item["name"] = link->link.name;
      if (link->ipv4) item["ipv4"] = SettingsDump(*link->ipv4);
      if (link->ipv6) item["ipv6"] = SettingsDump(*link->ipv6);
    } else {
      for (const OverlayRow& record : state->records) {
        if (record.index == row.index && !record.link.empty()) item["name"] = record.link;
      }
    }
    // The merged row is not used for the owner; it is read from the record with the same index.
    for (const OverlayRow& record : state->records) {
      if (record.index == row.index && record.owner) item["owner"] = OwnerJson(*record.owner);
    }
    out["interfaces"].push_back(std::move(item));
  }
  for (const AddressEntry& e : state->addresses) {
    out["addresses"].push_back(
        {{"index", e.index},
         {"address", AddressText(e.address) + "/" + std::to_string(e.prefix_length)}});
  }
  const int64_t now = WallMs(ctx);
  for (const RouteEntry& e : state->routes) {
    // An expired route may still be in the table until DropExpiredRoutes removes it, and it must
    // not come back to life through a dump.
    if (e.Expired(now)) continue;
    const ForwardRow& f = e.row;
    json item = {{"destination", AddressText(f.destination.prefix) + "/" +
                                     std::to_string(f.destination.prefix_length)},
                 {"index", f.interface_index},
                 {"luid", f.interface_luid},
                 {"metric", f.metric},
                 {"protocol", f.protocol},
                 {"immortal", f.immortal}};
    // AddressText prints such a destination as IPv6, so the real number has to go along for
    // SeedRoute to put it back.
    if (f.destination.prefix.family != IpFamily::kIpv4 &&
        f.destination.prefix.family != IpFamily::kIpv6) {
      item["family"] = static_cast<uint16_t>(f.destination.prefix.family);
    }
    if (!f.next_hop.IsUnspecified()) item["nextHop"] = AddressText(f.next_hop);
    // A lifetime that is left out means infinite. A preferred lifetime that has run out is shown
    // as 0 while the route is still valid.
    if (e.valid_until_ms) item["validLifetime"] = SecondsLeft(e.valid_until_ms, now);
    if (e.preferred_until_ms) item["preferredLifetime"] = SecondsLeft(e.preferred_until_ms, now);
    out["routes"].push_back(std::move(item));
  }
  return out;
}

Status ApplyNetPatch(const std::string& patch_json) {
  // With exceptions turned off, malformed JSON gives a discarded value, which the next check turns
  // into an ordinary error.
  json patch = json::parse(patch_json, nullptr, false);
  if (patch.is_discarded() || !patch.is_object() || patch.size() != 1) {
    return BadSeed("a patch is an object with one member: " + patch_json);
  }
  // The caller passes no context, so the default one for locks limits this update. `ctx` has to
  // live until ApplyPatch returns.
  ScopedContext ctx = DefaultLockContext();
  return ApplyPatch(ctx.ctx, patch.begin().key(), patch.begin().value());
}

}  // namespace vantora::platform
