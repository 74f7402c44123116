// The emulated network tables under <machine root>/net/: the link table (interfaces.json), the
// identity overlay (identity.json), unicast addresses (addresses.json) and the forward table
// (routes.json). Each is {"generation": n, "<rows>": [...]}; every change raises the generation
// of the tables it touches, which is what change watches compare.
//
// Stored rows:
//   links:     {"index", "name", "type", "up", "ipv4": {"metric", "automaticMetric",
//              "connected"}, "ipv6": {...}}
//   records:   {"index", "link", "guid", "luid", "alias", "description", "type", "operStatus",
//              "retained", "presence"}
//   addresses: {"index", "address" (a zone allowed), "prefixLength"}
//   routes:    {"luid", "index", "destination", "prefixLength", "family" (only to override the
//              destination's), "nextHop", "metric", "protocol", "immortal",
//              "validUntil"/"preferredUntil" (wall time in ms; left out when infinite)}
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/iphelper/identity_overlay.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::platform::net_emulated {

// The emulated machine has one network name space.
inline constexpr uint64_t kNamespaceId = 0;
// More rows than this in one table make it unreadable (13).
inline constexpr size_t kMaxRows = 100000;

struct IpSettings {
  uint32_t metric = 0;
  bool automatic_metric = false;
  bool connected = true;
};

struct LinkEntry {
  LinkRow link;
  std::optional<IpSettings> ipv4;
  std::optional<IpSettings> ipv6;
};

struct AddressEntry {
  uint32_t index = 0;
  SockAddrInet address;
  uint8_t prefix_length = 0;
};

struct RouteEntry {
  ForwardRow row;  // lifetimes unused here: the wall times below say when the route ends
  std::optional<int64_t> valid_until_ms;
  std::optional<int64_t> preferred_until_ms;

  bool Expired(int64_t now_ms) const {
    return !row.immortal && valid_until_ms && *valid_until_ms <= now_ms;
  }
};

// All four tables, as read or about to be written.
struct NetState {
  std::vector<LinkEntry> links;
  std::vector<OverlayRow> records;
  std::vector<AddressEntry> addresses;
  std::vector<RouteEntry> routes;

  // The interface table the port shows.
  std::vector<InterfaceRow> Interfaces() const;
  const LinkEntry* Link(uint32_t index) const;
};

enum TableBits : unsigned {
  kLinksBit = 1,
  kRecordsBit = 2,
  kAddressesBit = 4,
  kRoutesBit = 8,
  kAllTables = 15
};

std::filesystem::path TablePath(TableBits table);

// Reads the tables (missing files are empty); 13 for a table that is not in the stored form.
// Each is read under its shared lock, so an update in progress is waited for: once a reader has
// seen any table of an update, every later read sees all of that update.
Result<NetState> ReadNet(unsigned tables = kAllTables);
// The generation of one table (0 when missing).
Result<uint64_t> ReadGeneration(TableBits table);

// Under the locks of all four tables (taken in one order): reads them, calls `change`, which
// says through `changed` which tables it changed, and writes those back with their generations
// raised. A failing `change` writes nothing.
Status UpdateNet(const Context& ctx,
                 const std::function<Status(NetState& state, unsigned& changed)>& change);

// Removes the routes whose valid lifetime ran out by the context's clock (raising the route
// table's generation when there were any); nothing is written when none expired.
Status DropExpiredRoutes(const Context& ctx);
// The wall time of the earliest end of a mortal route's valid lifetime, if any.
std::optional<int64_t> EarliestRouteExpiry(const NetState& state);

int64_t WallMs(const Context& ctx);
// Seconds left of a lifetime ending at `until` (rounded up); infinite without an end.
uint32_t SecondsLeft(const std::optional<int64_t>& until, int64_t now_ms);

// Row conversions shared with the seed format.
Result<SockAddrInet> ParseAddressText(const std::string& text);
std::string AddressText(const SockAddrInet& address);
Error TableError(const std::string& what);

}  // namespace vantora::platform::net_emulated
