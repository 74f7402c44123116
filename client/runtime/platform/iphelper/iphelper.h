// The IP helper port: the machine's interfaces, their per-family IP settings and unicast
// addresses, the IP forward table and its single-route changes, per-interface DNS servers, and
// waits for the next change of these tables. Rows have the shape the Windows IP helper gives
// (LUIDs, GUIDs, families 2 and 23, raw addresses), so callers decode and check them the same way
// on every backend.
//
// Backends: the emulated machine (state in <machine root>/net/*.json, iphelper_emulated.cpp) by
// default, or the kernel's own tables of the calling thread's network name space through route
// netlink when <machine root>/net/backend.json says {"backend": "netns"} (iphelper_netns.h). Both
// build their interface rows through the identity overlay (identity_overlay.h) that gives kernel
// links their GUID, LUID, type, status, long alias and retained absent rows.
//
// Every operation passes the fault shim under a stable id (kOp* below) with a subject naming what
// it works on (the destination prefix of a route, "index 12", "luid 0x6000000c000000", a GUID),
// so a test can fail the nth call with a Windows code, delay it, or change the tables between
// two reads (net_seed.h lists the patches).
//
// Outcomes callers branch on (Windows codes, the same on every backend):
//   2     the interface (index, LUID or GUID) is not in the table
//   87    a malformed argument: unknown family, prefix length beyond the family, a next hop of
//         another family than the destination, no interface, a lifetime outside 1..3600 for a
//         mortal route, a preferred lifetime above the valid one, a destination with host bits
//         set (CreateRoute)
//   1168  the route, address or per-family interface entry is not (or no longer) there; also
//         CreateRoute on an interface that is not present
//   5010  CreateRoute of a route the table already holds (same interface, prefix and next hop)
//   232   AdaptersAddresses when there is no adapter at all
//   13    a table that cannot be read as the emulation writes it (more than 100000 rows, or a
//         malformed row)
// and the context's error when it ends during a wait for a lock or a delay.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"

namespace vantora::platform {

// Fault operation ids.
inline constexpr std::string_view kOpInterfaces = "iphelper.interfaces";
inline constexpr std::string_view kOpInterfaceEntry = "iphelper.interface_entry";
inline constexpr std::string_view kOpIpInterface = "iphelper.ip_interface";
inline constexpr std::string_view kOpIpInterfaceTable = "iphelper.ip_interface_table";
inline constexpr std::string_view kOpUnicastAddresses = "iphelper.unicast_addresses";
inline constexpr std::string_view kOpDeleteUnicast = "iphelper.delete_unicast";
inline constexpr std::string_view kOpForwardTable = "iphelper.forward_table";
inline constexpr std::string_view kOpRouteCreate = "route.create";
inline constexpr std::string_view kOpRouteDelete = "route.delete";
inline constexpr std::string_view kOpRouteGet = "route.get";
inline constexpr std::string_view kOpRouteSet = "route.set";
inline constexpr std::string_view kOpSetInterfaceDns = "iphelper.set_interface_dns";
inline constexpr std::string_view kOpAdaptersAddresses = "iphelper.adapters_addresses";
inline constexpr std::string_view kOpNetChangeWait = "iphelper.change_wait";

// Address families as Windows numbers them.
enum class IpFamily : uint16_t { kUnspecified = 0, kIpv4 = 2, kIpv6 = 23 };

// IANA interface types the emulation and the overlay use.
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypeLoopback = 24;
inline constexpr uint32_t kIfTypePropVirtual = 53;  // TUN adapters
inline constexpr uint32_t kIfTypeTunnel = 131;

// Operational status numbers.
inline constexpr uint32_t kIfOperUp = 1;
inline constexpr uint32_t kIfOperDown = 2;
inline constexpr uint32_t kIfOperNotPresent = 6;

// Route protocol numbers.
inline constexpr uint32_t kRouteProtocolOther = 1;
inline constexpr uint32_t kRouteProtocolLocal = 2;
inline constexpr uint32_t kRouteProtocolNetMgmt = 3;  // routes the host adds

// A lifetime that never runs out.
inline constexpr uint32_t kInfiniteLifetime = 0xffffffff;
// The longest finite lifetime a route may be created or renewed with, in seconds.
inline constexpr uint32_t kMaxRouteLifetimeSeconds = 3600;

// An interface LUID: the interface type in bits 48..63 and a per-type index in bits 24..47.
using NetLuid = uint64_t;

enum class InterfacePresence { kPresent, kAbsent, kUnknown };
std::string_view PresenceName(InterfacePresence presence);  // "present", "absent", "unknown"

// One row of the interface table.
struct InterfaceRow {
  uint32_t index = 0;
  NetLuid luid = 0;
  // The interface GUID as text. A derived GUID is canonical (36 lower-case characters, no
  // braces); a recorded one comes as recorded (braces, upper case, even malformed), so callers
  // normalise and check it themselves.
  std::string guid;
  std::string alias;  // friendly name; may be longer than a kernel link name (15 bytes)
  std::string description;
  uint32_t if_type = 0;
  uint32_t oper_status = 0;
  // Present: the adapter exists. Absent: a row the table keeps for an adapter that is gone
  // (operStatus 6). Unknown: the backend cannot tell.
  InterfacePresence presence = InterfacePresence::kUnknown;

  friend bool operator==(const InterfaceRow&, const InterfaceRow&) = default;
};

// An IP address as a socket address: family 2 (4 bytes used) or 23 (16 bytes and a scope id).
// Rows read from a table may carry another family; callers decide what that means.
struct SockAddrInet {
  IpFamily family = IpFamily::kUnspecified;
  std::array<uint8_t, 16> bytes{};
  uint32_t scope_id = 0;

  // From an address; an IPv6 zone that is a decimal number 0..4294967295 becomes the scope id,
  // any other zone gives 87.
  static Result<SockAddrInet> From(const netaddr::Address& address);
  // The unspecified address of a family (the next hop of an on-link route).
  static SockAddrInet Unspecified(IpFamily family);
  // The address (with the scope id as a decimal zone when not 0); 87 for another family.
  Result<netaddr::Address> ToAddress() const;
  bool IsUnspecified() const;

  friend bool operator==(const SockAddrInet&, const SockAddrInet&) = default;
};

// A destination prefix as the forward table holds it: the length is not checked against the
// family and the address need not be masked.
struct IpPrefixRow {
  SockAddrInet prefix;
  uint8_t prefix_length = 0;

  static Result<IpPrefixRow> From(const netaddr::Prefix& prefix);
  // "10.0.0.0/8" or "fe80::%14/64" for subjects and messages.
  std::string ToString() const;

  friend bool operator==(const IpPrefixRow&, const IpPrefixRow&) = default;
};

// Per-family IP settings of one interface.
struct IpInterfaceRow {
  NetLuid luid = 0;
  uint32_t index = 0;
  IpFamily family = IpFamily::kUnspecified;
  uint32_t metric = 0;  // the interface metric for this family
  bool automatic_metric = false;
  bool connected = false;

  friend bool operator==(const IpInterfaceRow&, const IpInterfaceRow&) = default;
};

// One unicast address of an interface, with its on-link prefix length.
struct UnicastAddressRow {
  NetLuid luid = 0;
  uint32_t index = 0;
  SockAddrInet address;
  uint8_t on_link_prefix_length = 0;

  friend bool operator==(const UnicastAddressRow&, const UnicastAddressRow&) = default;
};

// One row of the forward table. A route is named by its interface (LUID, or the index when the
// LUID is 0), destination prefix and next hop; the other members are its properties.
struct ForwardRow {
  NetLuid interface_luid = 0;
  uint32_t interface_index = 0;
  IpPrefixRow destination;
  // The unspecified address of the destination's family for an on-link route.
  SockAddrInet next_hop;
  uint32_t metric = 0;
  uint32_t protocol = kRouteProtocolNetMgmt;
  // Seconds left; kInfiniteLifetime when the route does not expire.
  uint32_t valid_lifetime = kInfiniteLifetime;
  uint32_t preferred_lifetime = kInfiniteLifetime;
  // An immortal route never expires, whatever its lifetimes say.
  bool immortal = false;

  friend bool operator==(const ForwardRow&, const ForwardRow&) = default;
};

// A fresh row with the defaults a route starts from: no interface, lifetimes infinite, mortal,
// metric 0, protocol 3.
ForwardRow InitializeForwardRow();

// Interfaces in table order (present rows by index, then retained absent rows).
Result<std::vector<InterfaceRow>> Interfaces(const Context& ctx);
// One interface; 2 when the table has no such row.
Result<InterfaceRow> InterfaceByIndex(const Context& ctx, uint32_t index);
Result<InterfaceRow> InterfaceByLuid(const Context& ctx, NetLuid luid);
// The per-family entry of an interface: 2 for an unknown LUID, 1168 when the family is not
// enabled on it (or the interface is absent). `family` must be 2 or 23 (else 87).
Result<IpInterfaceRow> IpInterface(const Context& ctx, NetLuid luid, IpFamily family);
// Every per-family entry IpInterface would give, from one read of the interface table: the
// entries of one family or both (kUnspecified), IPv4 entries first, each family in interface
// table order. An absent interface, or one without the family, has no entry.
Result<std::vector<IpInterfaceRow>> IpInterfaceTable(const Context& ctx, IpFamily family);
// Unicast addresses of every interface; kUnspecified for both families.
Result<std::vector<UnicastAddressRow>> UnicastAddresses(const Context& ctx, IpFamily family);
// Removes one address (named by LUID or index, and address): 2 unknown interface, 1168 gone.
Status DeleteUnicast(const Context& ctx, const UnicastAddressRow& row);

// The forward table of one family or both (kUnspecified), IPv4 rows first, each family in the
// order the routes were added. Expired routes are gone.
Result<std::vector<ForwardRow>> ForwardTable(const Context& ctx, IpFamily family);
// Adds a route. The interface is named by LUID (or index when the LUID is 0) and must be
// present; a finite valid lifetime (1..3600 s) makes a route that vanishes by itself when the
// context's clock passes it unless renewed. 0 / 5010 / 1168 / 2 / 87.
Status CreateRoute(const Context& ctx, const ForwardRow& row);
// Removes the route with the row's key: 1168 when there is none, 2 for an unknown interface.
Status DeleteRoute(const Context& ctx, const ForwardRow& row);
// The route with the row's key, both interface members filled and lifetimes as seconds left.
Result<ForwardRow> GetRoute(const Context& ctx, const ForwardRow& key);
// Rewrites the properties (metric, protocol, lifetimes, immortal) of the route with the row's
// key; lifetimes count from now. 1168 when the route is gone, 2, 87.
Status SetRoute(const Context& ctx, const ForwardRow& row);

// Per-interface DNS settings, as SetInterfaceDnsSettings takes them.
inline constexpr uint32_t kDnsSettingIpv6 = 0x1;
inline constexpr uint32_t kDnsSettingNameServer = 0x2;
inline constexpr uint32_t kDnsSettingProfileNameServer = 0x200;
struct DnsInterfaceSettings {
  uint32_t version = 1;
  uint32_t flags = 0;
  // Comma-separated addresses; "" clears the value.
  std::string name_server{};
  std::string profile_name_server{};
};
// Writes NameServer (flag 0x2) and/or ProfileNameServer (0x200) of the interface with that GUID
// (any text form) under HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{GUID},
// or Tcpip6 with flag 0x1, where the registry port reads them. 87 for version other than 1, a
// malformed GUID or unknown flags; 2 for a GUID no interface row carries. A fault rule failing
// the call with code 0 makes it report success without writing anything.
Status SetInterfaceDnsSettings(const Context& ctx, std::string_view interface_guid,
                               const DnsInterfaceSettings& settings);

// One adapter as GetAdaptersAddresses describes it.
struct AdapterAddresses {
  std::string adapter_name;  // "{GUID}" in upper case, as Windows names adapters
  std::string friendly_name;
  NetLuid luid = 0;
  uint32_t index = 0;
  uint32_t if_type = 0;
  uint32_t oper_status = 0;
  std::vector<UnicastAddressRow> unicast;
  // The interface's configured DNS servers (NameServer, else DhcpNameServer, of Tcpip then
  // Tcpip6), in that order; entries that are not addresses are left out.
  std::vector<netaddr::Address> dns_servers;
};
// The present adapters, or with `all` also the retained absent ones, in interface table order.
// 232 when there is no adapter at all. (The size retry, 111, stays inside the port.)
Result<std::vector<AdapterAddresses>> AdaptersAddresses(const Context& ctx, bool all);

// The tables a change watch follows.
enum class NetTable { kInterfaces, kAddresses, kRoutes };

// Waits for changes of one table. Open the watch before reading the table: a change made after
// Open is never missed, however soon it follows. Route expiry counts as a change of kRoutes.
class NetChangeWatch {
 public:
  static Result<NetChangeWatch> Open(NetTable table);
  NetChangeWatch(NetChangeWatch&&) noexcept;
  NetChangeWatch& operator=(NetChangeWatch&&) noexcept;
  ~NetChangeWatch();

  // Returns once the table changed since Open or since the last Wait returned; the context's
  // error when it ends first.
  Status Wait(const Context& ctx);

  struct State;

 private:
  explicit NetChangeWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vantora::platform
