// Reading and writing the emulated network tables.
#include "client/runtime/platform/iphelper/net_tables_emulated.h"

#include <array>
#include <chrono>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform::net_emulated {
namespace {

using nlohmann::json;

// Ties a table's bit to its file and to the name of the member that holds its rows in that file.
struct TableInfo {
  TableBits bit;
  const char* file;
  const char* rows;
};
// The order here is the lock order for readers and writers. Since all of them take locks in the
// same sequence, two processes cannot each hold a table the other is waiting for. UpdateNet also
// uses the position as the index of a table's generation.
constexpr std::array<TableInfo, 4> kTables = {{{kLinksBit, "net/interfaces.json", "links"},
                                               {kRecordsBit, "net/identity.json", "records"},
                                               {kAddressesBit, "net/addresses.json", "addresses"},
                                               {kRoutesBit, "net/routes.json", "routes"}}};

// Expects exactly one table bit; a combined mask matches no entry and falls back to the first
// table.
const TableInfo& Info(TableBits table) {
  for (const TableInfo& info : kTables) {
    if (info.bit == table) return info;
  }
  return kTables[0];
}

// Member readers: a missing member gives the fallback, a member of the wrong type fails the row.
struct RowReader {
  // Keeps a reference, so the JSON row has to outlive the reader.
  explicit RowReader(const json& r) : row(r) {}
  const json& row;
  // The name of the last member that failed. The readers go on with the fallback after a failure,
  // so callers read the whole row first and check this once, before they use any value.
  std::string bad;

  uint64_t U64(const char* key, uint64_t fallback = 0) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return fallback;
    // The JSON parser stores non-negative whole numbers as unsigned, so -1, 1.5 and "12" in quotes
    // all fail here.
    if (!it->is_number_unsigned()) {
      bad = key;
      return fallback;
    }
    return it->get<uint64_t>();
  }
  uint32_t U32(const char* key, uint32_t fallback = 0) {
    uint64_t value = U64(key, fallback);
    // Refuses a value that would lose its upper bits in the cast: 4294967296 would otherwise
    // become 0.
    if (value > UINT32_MAX) {
      bad = key;
      return fallback;
    }
    return static_cast<uint32_t>(value);
  }
  std::optional<int64_t> I64(const char* key) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return std::nullopt;
    // Accepts signed and unsigned whole numbers, unlike U64, since a stored time may be negative.
    if (!it->is_number_integer()) {
      bad = key;
      return std::nullopt;
    }
    return it->get<int64_t>();
  }
  bool Bool(const char* key, bool fallback) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) {
      bad = key;
      return fallback;
    }
    return it->get<bool>();
  }
  std::string Text(const char* key) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return {};
    if (!it->is_string()) {
      bad = key;
      return {};
    }
    return it->get<std::string>();
  }
};

// Nullopt without an entry in `bad` means that the family is not enabled. An error inside the
// settings is reported with its path, such as "ipv4.metric", into the caller's `bad`, so the whole
// link row fails.
std::optional<IpSettings> SettingsFrom(const json& row, const char* key, std::string& bad) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) {
    bad = key;
    return std::nullopt;
  }
  RowReader r{*it};
  IpSettings settings{r.U32("metric"), r.Bool("automaticMetric", false), r.Bool("connected", true)};
  if (!r.bad.empty()) bad = std::string(key) + "." + r.bad;
  return settings;
}

json SettingsJson(const IpSettings& s) {
  return {
      {"metric", s.metric}, {"automaticMetric", s.automatic_metric}, {"connected", s.connected}};
}

Result<LinkEntry> LinkFrom(const json& row) {
  RowReader r{row};
  LinkEntry entry;
  entry.link.index = r.U32("index");
  entry.link.name = r.Text("name");
  entry.link.if_type = r.U32("type", kIfTypeEthernet);
  entry.link.up = r.Bool("up", true);
  entry.ipv4 = SettingsFrom(row, "ipv4", r.bad);
  entry.ipv6 = SettingsFrom(row, "ipv6", r.bad);
  // Index 0 is refused as well, so a missing "index" cannot pass for an interface. In that case
  // the message ends without a member name.
  if (!r.bad.empty() || entry.link.index == 0) return TableError("link row member " + r.bad);
  return entry;
}

json LinkJson(const LinkEntry& e) {
  json row = {
      {"index", e.link.index}, {"name", e.link.name}, {"type", e.link.if_type}, {"up", e.link.up}};
  // A family that is not enabled is left out altogether, which SettingsFrom reads back as nullopt.
  if (e.ipv4) row["ipv4"] = SettingsJson(*e.ipv4);
  if (e.ipv6) row["ipv6"] = SettingsJson(*e.ipv6);
  return row;
}

Result<OverlayRow> RecordFrom(const json& row) {
  RowReader r{row};
  OverlayRow record;
  record.index = r.U32("index");
  record.link = r.Text("link");
  record.guid = r.Text("guid");
  record.luid = r.U64("luid");
  record.alias = r.Text("alias");
  record.description = r.Text("description");
  record.if_type = r.U32("type");
  record.oper_status = r.U32("operStatus");
  record.retained = r.Bool("retained", false);
  record.presence_unknown = r.Text("presence") == "unknown";
  // A damaged owner fails the row; ignoring it would make the adapter look as if no process held
  // it.
  if (auto owner = row.find("owner"); owner != row.end()) {
    record.owner = OwnerFromJson(*owner);
    if (!record.owner) r.bad = "owner";
  }
  if (!r.bad.empty() || record.index == 0) return TableError("identity row member " + r.bad);
  // The driver takes a closed session's adapter down: its process is gone.
  if (record.owner && !IsAlive(*record.owner)) record.oper_status = kIfOperDown;
  return record;
}

// Members that still have their default are left out, and RecordFrom fills in the same values.
// Only "unknown" is written as a presence; an absent adapter is marked by "retained".
json RecordJson(const OverlayRow& r) {
  json row = {{"index", r.index}, {"link", r.link}, {"guid", r.guid}, {"luid", r.luid}};
  if (!r.alias.empty()) row["alias"] = r.alias;
  if (!r.description.empty()) row["description"] = r.description;
  if (r.if_type != 0) row["type"] = r.if_type;
  if (r.oper_status != 0) row["operStatus"] = r.oper_status;
  if (r.retained) row["retained"] = true;
  if (r.presence_unknown) row["presence"] = "unknown";
  if (r.owner) row["owner"] = OwnerJson(*r.owner);
  return row;
}

Result<AddressEntry> AddressFrom(const json& row) {
  RowReader r{row};
  AddressEntry entry;
  entry.index = r.U32("index");
  const uint32_t length = r.U32("prefixLength");
  Result<SockAddrInet> address = ParseAddressText(r.Text("address"));
  // Checks the reader's errors together with the parse result: a missing "address" gives an empty
  // text, which has to fail as an address and not as a member of the wrong type.
  if (!r.bad.empty() || !address || length > 128) {
    return TableError("address row member " + (r.bad.empty() ? "address" : r.bad));
  }
  entry.address = *address;
  entry.prefix_length = static_cast<uint8_t>(length);
  return entry;
}

json AddressJson(const AddressEntry& e) {
  return {
      {"index", e.index}, {"address", AddressText(e.address)}, {"prefixLength", e.prefix_length}};
}

Result<RouteEntry> RouteFrom(const json& row) {
  RowReader r{row};
  RouteEntry entry;
  ForwardRow& f = entry.row;
  f.interface_luid = r.U64("luid");
  f.interface_index = r.U32("index");
  // The text alone decides the family at this point; a stored "family" number is applied only at
  // the end.
  Result<SockAddrInet> destination = ParseAddressText(r.Text("destination"));
  const uint32_t length = r.U32("prefixLength");
  const std::string next_hop_text = r.Text("nextHop");
  f.metric = r.U32("metric");
  f.protocol = r.U32("protocol", kRouteProtocolNetMgmt);
  f.immortal = r.Bool("immortal", false);
  entry.valid_until_ms = r.I64("validUntil");
  entry.preferred_until_ms = r.I64("preferredUntil");
  const uint32_t family = r.U32("family");
  // The limits are the widths of the stored fields, 8 bits for the length and 16 for the family,
  // because seeded routes may exceed what a real prefix allows.
  if (!r.bad.empty() || !destination || length > 255 || family > 0xffff) {
    return TableError("route row member " + (r.bad.empty() ? "destination" : r.bad));
  }
  f.destination = IpPrefixRow{*destination, static_cast<uint8_t>(length)};
  if (next_hop_text.empty()) {
    f.next_hop = SockAddrInet::Unspecified(destination->family);
  } else {
    Result<SockAddrInet> next_hop = ParseAddressText(next_hop_text);
    if (!next_hop) return TableError("route row member nextHop");
    f.next_hop = *next_hop;
  }
  // Comes after the next hop, which takes its default family from the destination text. 0 means
  // that no number was stored and the family of the text stands.
  if (family != 0) f.destination.prefix.family = static_cast<IpFamily>(family);
  return entry;
}

json RouteJson(const RouteEntry& e) {
  const ForwardRow& f = e.row;
  SockAddrInet destination = f.destination.prefix;
  json row = {{"luid", f.interface_luid}, {"index", f.interface_index}};
  // An unusual family has no text form, so its number is stored apart and its 16 bytes are written
  // as an IPv6 address. RouteFrom parses that text and puts the number back: family 99 returns as
  // 99 with the same bytes.
  if (destination.family != IpFamily::kIpv4 && destination.family != IpFamily::kIpv6) {
    row["family"] = static_cast<uint16_t>(destination.family);
    destination.family = IpFamily::kIpv6;
  }
  row["destination"] = AddressText(destination);
  row["prefixLength"] = f.destination.prefix_length;
  row["nextHop"] = f.next_hop.IsUnspecified() ? std::string() : AddressText(f.next_hop);
  row["metric"] = f.metric;
  row["protocol"] = f.protocol;
  row["immortal"] = f.immortal;
  // Stored as absolute times and not as seconds left, so a route goes on ageing between updates
  // without a rewrite.
  if (e.valid_until_ms) row["validUntil"] = *e.valid_until_ms;
  if (e.preferred_until_ms) row["preferredUntil"] = *e.preferred_until_ms;
  return row;
}

// Reads a table's rows with the converter for their type. The first bad row fails the table, so
// callers never work with a partial list.
template <typename T>
Result<std::vector<T>> RowsFrom(const json& table, const char* member,
                                Result<T> (*from)(const json&)) {
  std::vector<T> rows;
  // An empty object is a table without rows. An object with other members but no list under
  // `member` is an error.
  if (table.is_object() && table.empty()) return rows;
  auto it = table.is_object() ? table.find(member) : table.end();
  if (it == table.end() || !it->is_array()) return TableError(std::string("no \"") + member + "\"");
  if (it->size() > kMaxRows) return TableError(std::string("too many ") + member);
  for (const json& row : *it) {
    if (!row.is_object()) return TableError(std::string(member) + " row is not an object");
    Result<T> value = from(row);
    if (!value) return value.error();
    rows.push_back(std::move(*value));
  }
  return rows;
}

template <typename T>
json RowsJson(const std::vector<T>& rows, json (*to)(const T&)) {
  json out = json::array();
  for (const T& row : rows) out.push_back(to(row));
  return out;
}

Result<json> ReadRaw(TableBits table) {
  // Only an invalid table is renamed to the error of the network tables, with the file in its
  // text. Other failures, such as denied access, go up unchanged so that callers can tell them
  // apart.
  Result<json> doc = ReadTable(MachinePath(Info(table).file));
  if (!doc) {
    if (doc.error().Is(kMachineTableInvalid)) return TableError(Info(table).file);
    return doc.error();
  }
  return doc;
}

// Fills the one list of `state` that belongs to `table`. The list is replaced only after all its
// rows have been converted.
Status Parse(TableBits table, const json& doc, NetState& state) {
  switch (table) {
    case kLinksBit: {
      auto rows = RowsFrom<LinkEntry>(doc, "links", &LinkFrom);
      if (!rows) return rows.error();
      state.links = std::move(*rows);
      break;
    }
    case kRecordsBit: {
      auto rows = RowsFrom<OverlayRow>(doc, "records", &RecordFrom);
      if (!rows) return rows.error();
      state.records = std::move(*rows);
      break;
    }
    case kAddressesBit: {
      auto rows = RowsFrom<AddressEntry>(doc, "addresses", &AddressFrom);
      if (!rows) return rows.error();
      state.addresses = std::move(*rows);
      break;
    }
    // Stands for the routes table, the only bit left; a new table needs its own case here and in
    // Rows.
    default: {
      auto rows = RowsFrom<RouteEntry>(doc, "routes", &RouteFrom);
      if (!rows) return rows.error();
      state.routes = std::move(*rows);
      break;
    }
  }
  return OkStatus();
}

json Rows(TableBits table, const NetState& state) {
  switch (table) {
    case kLinksBit:
      return RowsJson<LinkEntry>(state.links, &LinkJson);
    case kRecordsBit:
      return RowsJson<OverlayRow>(state.records, &RecordJson);
    case kAddressesBit:
      return RowsJson<AddressEntry>(state.addresses, &AddressJson);
    default:
      return RowsJson<RouteEntry>(state.routes, &RouteJson);
  }
}

// Set while this thread holds the tables' write locks (UpdateNet): its own reads then take no
// shared lock, which the exclusive lock it holds would refuse.
thread_local bool t_updating = false;

// The shared locks of the tables in `tables`, taken in the writers' order. An update writes its
// tables one after another, so without them a reader could see an adapter gone from the link
// table while its addresses were still in the address table. A reader that may not open a lock
// (another account's, made 0600) reads as before, table by table.
Result<std::vector<TableLock>> ReadLocks(unsigned tables) {
  std::vector<TableLock> locks;
  // No locks are needed here: the thread already holds the exclusive ones, and waiting for a
  // shared one would mean waiting for itself.
  if (t_updating) return locks;
  ScopedContext bounded = DefaultLockContext();
  for (const TableInfo& info : kTables) {
    if ((tables & info.bit) == 0) continue;
    Result<TableLock> lock = TableLock::AcquireShared(bounded.ctx, MachinePath(info.file));
    if (!lock) {
      // Gives up the shared locks already taken too, so the caller reads with no locks at all. Any
      // other failure, such as running out of time, is reported.
      if (lock.error().HasWinCode(win::kErrorAccessDenied)) return std::vector<TableLock>{};
      return lock.error();
    }
    locks.push_back(std::move(*lock));
  }
  return locks;
}

// A document without a usable generation counts as 0, so the first update of such a table writes
// 1.
uint64_t GenerationOf(const json& doc) {
  auto it = doc.is_object() ? doc.find("generation") : doc.end();
  return it != doc.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

// Reports invalid data, which sets a damaged table apart from the invalid parameter that bad seeds
// and addresses give.
Error TableError(const std::string& what) {
  return Error::Win(win::kErrorInvalidData, "emulated network table unreadable: " + what);
}

// Computes the merged view anew at each call from the current links and records, so changes made
// within an update show at once. Both lists have to be loaded; with a narrower ReadNet the result
// would lack adapters or identities.
std::vector<InterfaceRow> NetState::Interfaces() const {
  std::vector<LinkRow> link_rows;
  for (const LinkEntry& entry : links) link_rows.push_back(entry.link);
  return MergeInterfaceRows(kNamespaceId, link_rows, records);
}

// Null when no link has the index, which includes adapters kept only as a record. The pointer goes
// into `links` and is valid until that list changes.
const LinkEntry* NetState::Link(uint32_t index) const {
  for (const LinkEntry& entry : links) {
    if (entry.link.index == index) return &entry;
  }
  return nullptr;
}

std::filesystem::path TablePath(TableBits table) { return MachinePath(Info(table).file); }

Result<NetState> ReadNet(unsigned tables) {
  // Held until the function returns, so the tables read below belong to the same update. The list
  // may be empty, either inside an update or when access to a lock was denied.
  Result<std::vector<TableLock>> locks = ReadLocks(tables);
  if (!locks) return locks.error();
  NetState state;
  for (const TableInfo& info : kTables) {
    // A table that was not asked for stays empty in the result, which looks the same as a table
    // without rows.
    if ((tables & info.bit) == 0) continue;
    Result<json> doc = ReadRaw(info.bit);
    if (!doc) return doc.error();
    if (Status s = Parse(info.bit, *doc, state); !s) return s.error();
  }
  return state;
}

// Gives the counter that UpdateNet raises at each write of this table, without converting the
// rows. Two equal values mean that no update wrote the table in between.
Result<uint64_t> ReadGeneration(TableBits table) {
  Result<std::vector<TableLock>> locks = ReadLocks(table);
  if (!locks) return locks.error();
  Result<json> doc = ReadRaw(table);
  if (!doc) return doc.error();
  return GenerationOf(*doc);
}

// Runs `change` on a copy of all tables under their exclusive locks and writes back those whose
// bit it sets in `changed`. A table altered without its bit is not saved. When `change` or any
// read fails, nothing is written.
Status UpdateNet(const Context& ctx,
                 const std::function<Status(NetState& state, unsigned& changed)>& change) {
  if (Status s = EnsureMachineFolder(MachinePath("net")); !s) return s;
  std::vector<TableLock> locks;
  // Locks all the tables, whatever the change will touch, because the callback sees the whole
  // state and decides only later what to write.
  for (const TableInfo& info : kTables) {
    Result<TableLock> lock = TableLock::Acquire(ctx, MachinePath(info.file));
    if (!lock) return lock.error();
    locks.push_back(std::move(*lock));
  }
  t_updating = true;
  // Clears the flag on every way out, including an early return or an exception. It is declared
  // after `locks` and so destroyed first: the thread stops skipping shared locks before the
  // exclusive ones are released.
  struct Updated {
    ~Updated() { t_updating = false; }
  } updated;
  NetState state;
  // Remembered per table, because the rows in `state` do not carry the generation.
  std::array<uint64_t, kTables.size()> generations{};
  for (size_t i = 0; i < kTables.size(); ++i) {
    Result<json> doc = ReadRaw(kTables[i].bit);
    // A table that cannot be read stops the update, even if the change would not touch it, so
    // damaged content is not overwritten with a partial state.
    if (!doc) return doc.error();
    if (Status s = Parse(kTables[i].bit, *doc, state); !s) return s;
    generations[i] = GenerationOf(*doc);
  }
  unsigned changed = 0;
  if (Status s = change(state, changed); !s) return s;
  for (size_t i = 0; i < kTables.size(); ++i) {
    if ((changed & kTables[i].bit) == 0) continue;
    // The document is rebuilt from the typed rows, with the generation one higher: 7 on reading
    // becomes 8. Members the row types do not know are not carried over.
    json doc = {{"generation", generations[i] + 1}, {kTables[i].rows, Rows(kTables[i].bit, state)}};
    if (Status s = WriteTable(MachinePath(kTables[i].file), doc); !s) return s;
  }
  return OkStatus();
}

// Removes the routes whose time is up according to the context's clock.
Status DropExpiredRoutes(const Context& ctx) {
  const int64_t now = WallMs(ctx);
  return UpdateNet(ctx, [&](NetState& state, unsigned& changed) -> Status {
    const size_t before = state.routes.size();
    std::erase_if(state.routes, [&](const RouteEntry& e) { return e.Expired(now); });
    // Without an expired route the table is not rewritten and its generation stays the same.
    if (state.routes.size() != before) changed |= kRoutesBit;
    return OkStatus();
  });
}

// The next moment at which a route runs out, or nullopt if none will. Immortal routes are passed
// over even when they have an end time. The result may lie in the past if an expired route is
// still in the table.
std::optional<int64_t> EarliestRouteExpiry(const NetState& state) {
  std::optional<int64_t> earliest;
  for (const RouteEntry& e : state.routes) {
    if (e.row.immortal || !e.valid_until_ms) continue;
    if (!earliest || *e.valid_until_ms < *earliest) earliest = e.valid_until_ms;
  }
  return earliest;
}

// Stored end times are compared with this value, so both have to come from the same kind of clock.
// Taking it from the context makes expiry follow the context's time.
int64_t WallMs(const Context& ctx) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().Now().time_since_epoch())
      .count();
}

uint32_t SecondsLeft(const std::optional<int64_t>& until, int64_t now_ms) {
  if (!until) return kInfiniteLifetime;
  if (*until <= now_ms) return 0;
  // Rounds up, so a route with 1 ms left shows 1 second and one with 1001 ms shows 2; 0 is kept
  // for a time that has passed.
  const int64_t seconds = (*until - now_ms + 999) / 1000;
  // A very long but finite time is capped just below the infinite value, so it is not mistaken for
  // a route without an end.
  return seconds >= kInfiniteLifetime ? kInfiniteLifetime - 1 : static_cast<uint32_t>(seconds);
}

// Accepts a zone in the text, but SockAddrInet::From then requires it to be a number. Text that
// does not parse and a zone that is not a number both give an invalid parameter error.
Result<SockAddrInet> ParseAddressText(const std::string& text) {
  Result<netaddr::Address> address = netaddr::Address::Parse(text, {.allow_zone = true});
  if (!address) return Error::Win(win::kErrorInvalidParameter, "invalid address \"" + text + "\"");
  return SockAddrInet::From(*address);
}

std::string AddressText(const SockAddrInet& address) {
  // Works on a copy, because a family other than IPv4 is shown as IPv6 and the caller's row has to
  // keep its own number. If the conversion fails, the text is empty.
  SockAddrInet shown = address;
  if (shown.family != IpFamily::kIpv4) shown.family = IpFamily::kIpv6;
  Result<netaddr::Address> parsed = shown.ToAddress();
  return parsed ? parsed->ToString() : std::string();
}

}  // namespace vantora::platform::net_emulated
