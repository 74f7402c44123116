// The IP helper port on the emulated machine: rows come from <machine root>/net/*.json, changes
// are made under the tables' locks, and route lifetimes run on the caller's clock.
#include <algorithm>
#include <functional>
#include <sstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/split.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/iphelper_netns.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/iphelper/net_tables_emulated.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::platform {
namespace {

using namespace net_emulated;

Status Fault(const Context& ctx, std::string_view op, std::string_view subject,
             FaultHit* hit = nullptr) {
  return FaultPoint(ctx, op, subject, ApplyNetPatch, hit);
}

Error NotFound(std::string_view what) {
  return Error::Win(win::kErrorNotFound, std::string(what) + ": element not found");
}
Error NoInterface(std::string_view what) {
  return Error::Win(win::kErrorFileNotFound, std::string(what) + ": no such interface");
}
Error Invalid(std::string_view what) {
  return Error::Win(win::kErrorInvalidParameter, std::string(what) + ": invalid parameter");
}

std::string IndexSubject(uint32_t index) { return "index " + std::to_string(index); }
std::string LuidSubject(NetLuid luid) {
  std::ostringstream out;
  out << "luid 0x" << std::hex << luid;
  return out.str();
}

bool KnownFamily(IpFamily family) { return family == IpFamily::kIpv4 || family == IpFamily::kIpv6; }
uint8_t Width(IpFamily family) { return family == IpFamily::kIpv4 ? 32 : 128; }

// The interface a row names: by LUID, or by index when the LUID is 0.
const InterfaceRow* FindInterface(const std::vector<InterfaceRow>& rows, NetLuid luid,
                                  uint32_t index) {
  for (const InterfaceRow& row : rows) {
    if (luid != 0 ? row.luid == luid : row.index == index) return &row;
  }
  return nullptr;
}

std::string RouteSubject(const ForwardRow& row) { return row.destination.ToString(); }

bool SameKey(const ForwardRow& stored, const InterfaceRow& interface, const ForwardRow& key) {
  return stored.interface_luid == interface.luid && stored.destination == key.destination &&
         stored.next_hop == key.next_hop;
}

// The checks every route call makes on its key.
Status CheckRouteKey(const ForwardRow& row) {
  const IpFamily family = row.destination.prefix.family;
  if (!KnownFamily(family)) return Invalid("route destination family");
  if (row.destination.prefix_length > Width(family)) return Invalid("route prefix length");
  if (row.next_hop.family != family) return Invalid("route next hop family");
  if (row.interface_luid == 0 && row.interface_index == 0) return Invalid("route interface");
  return OkStatus();
}

Status CheckLifetimes(const ForwardRow& row) {
  if (row.preferred_lifetime > row.valid_lifetime) return Invalid("route preferred lifetime");
  if (!row.immortal && row.valid_lifetime != kInfiniteLifetime &&
      (row.valid_lifetime == 0 || row.valid_lifetime > kMaxRouteLifetimeSeconds)) {
    return Invalid("route lifetime");
  }
  return OkStatus();
}

void SetLifetimes(RouteEntry& entry, const ForwardRow& row, int64_t now_ms) {
  auto until = [&](uint32_t seconds) -> std::optional<int64_t> {
    if (seconds == kInfiniteLifetime) return std::nullopt;
    return now_ms + static_cast<int64_t>(seconds) * 1000;
  };
  entry.valid_until_ms = until(row.valid_lifetime);
  entry.preferred_until_ms = until(row.preferred_lifetime);
}

ForwardRow Shown(const RouteEntry& entry, int64_t now_ms) {
  ForwardRow row = entry.row;
  row.valid_lifetime = SecondsLeft(entry.valid_until_ms, now_ms);
  row.preferred_lifetime = SecondsLeft(entry.preferred_until_ms, now_ms);
  return row;
}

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
    DropExpired(state, now, changed);
    const std::vector<InterfaceRow> rows = state.Interfaces();
    const InterfaceRow* interface = FindInterface(rows, row.interface_luid, row.interface_index);
    if (interface == nullptr) return NoInterface(subject);
    return change(state, changed, interface);
  });
}

// Lower-case GUID text without braces, or nothing when `text` is no GUID.
std::optional<std::string> CanonicalGuid(std::string_view text) {
  text = strings::TrimAsciiWhitespace(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  std::string out = strings::AsciiLower(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (out[i] >= '0' && out[i] <= '9') || (out[i] >= 'a' && out[i] <= 'f');
    if (dash ? out[i] != '-' : !hex) return std::nullopt;
  }
  return out;
}

// The interface table of the selected backend.
Result<std::vector<InterfaceRow>> InterfaceTable(const Context& ctx) {
  Result<bool> kernel = netns::Selected();
  if (!kernel) return kernel.error();
  if (*kernel) return netns::Interfaces(ctx);
  Result<NetState> state = ReadNet(kLinksBit | kRecordsBit);
  if (!state) return state.error();
  return state->Interfaces();
}

// The unicast addresses of the selected backend, both families.
Result<std::vector<UnicastAddressRow>> AddressTable(const Context& ctx) {
  Result<bool> kernel = netns::Selected();
  if (!kernel) return kernel.error();
  if (*kernel) return netns::UnicastAddresses(ctx, IpFamily::kUnspecified);
  Result<NetState> state = ReadNet(kAddressesBit);
  if (!state) return state.error();
  std::vector<UnicastAddressRow> out;
  for (const AddressEntry& entry : state->addresses) {
    out.push_back({0, entry.index, entry.address, entry.prefix_length});
  }
  return out;
}

// One interface row by LUID or (with LUID 0) by index; 2 when there is none.
Result<InterfaceRow> InterfaceEntry(const Context& ctx, const std::string& subject, NetLuid luid,
                                    uint32_t index) {
  if (Status s = Fault(ctx, kOpInterfaceEntry, subject); !s) return s.error();
  Result<std::vector<InterfaceRow>> rows = InterfaceTable(ctx);
  if (!rows) return rows.error();
  if (luid == 0 && index == 0) return NoInterface(subject);
  if (const InterfaceRow* row = FindInterface(*rows, luid, index)) return *row;
  return NoInterface(subject);
}

// The DNS values of one stack are read no further than this; a larger value counts as unset.
constexpr size_t kDnsValueCap = 2048;

std::string InterfaceKeyPath(std::string_view stack, const std::string& guid) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + std::string(stack) +
         "\\Parameters\\Interfaces\\{" + guid + "}";
}

// NameServer, else DhcpNameServer, of one stack: addresses separated by commas or blanks.
void AppendDnsServers(std::string_view stack, const std::string& guid,
                      std::vector<netaddr::Address>& out) {
  Result<RegKey> key = OpenKey(Hive::kLocalMachine, InterfaceKeyPath(stack, guid));
  if (!key) return;
  for (const char* name : {"NameServer", "DhcpNameServer"}) {
    Result<RegValue> value = QueryValue(*key, name, kDnsValueCap);
    Result<std::string> text = value ? value->AsString() : Result<std::string>(value.error());
    if (!text || strings::TrimAsciiWhitespace(*text).empty()) continue;
    std::string list = *text;
    std::replace(list.begin(), list.end(), ',', ' ');
    for (std::string_view item : strings::Split(list, ' ')) {
      if (Result<netaddr::Address> address = netaddr::Address::Parse(item)) {
        out.push_back(*address);
      }
    }
    return;
  }
}

}  // namespace

Result<std::vector<InterfaceRow>> Interfaces(const Context& ctx) {
  if (Status s = Fault(ctx, kOpInterfaces, "all"); !s) return s.error();
  return InterfaceTable(ctx);
}

Result<InterfaceRow> InterfaceByIndex(const Context& ctx, uint32_t index) {
  return InterfaceEntry(ctx, IndexSubject(index), 0, index);
}

Result<InterfaceRow> InterfaceByLuid(const Context& ctx, NetLuid luid) {
  return InterfaceEntry(ctx, LuidSubject(luid), luid, 0);
}

Result<IpInterfaceRow> IpInterface(const Context& ctx, NetLuid luid, IpFamily family) {
  const std::string subject = LuidSubject(luid);
  if (Status s = Fault(ctx, kOpIpInterface, subject); !s) return s.error();
  if (!KnownFamily(family)) return Invalid(subject);
  if (Result<bool> kernel = netns::Selected(); !kernel || *kernel) {
    if (!kernel) return kernel.error();
    return netns::IpInterface(ctx, luid, family);
  }
  Result<NetState> state = ReadNet(kLinksBit | kRecordsBit);
  if (!state) return state.error();
  const std::vector<InterfaceRow> rows = state->Interfaces();
  const InterfaceRow* row = luid != 0 ? FindInterface(rows, luid, 0) : nullptr;
  if (row == nullptr) return NoInterface(subject);
  const LinkEntry* link =
      row->presence == InterfacePresence::kAbsent ? nullptr : state->Link(row->index);
  const std::optional<IpSettings>* settings = link == nullptr             ? nullptr
                                              : family == IpFamily::kIpv4 ? &link->ipv4
                                                                          : &link->ipv6;
  if (settings == nullptr || !settings->has_value()) return NotFound(subject);
  return IpInterfaceRow{row->luid,
                        row->index,
                        family,
                        (*settings)->metric,
                        (*settings)->automatic_metric,
                        (*settings)->connected};
}

Result<std::vector<UnicastAddressRow>> UnicastAddresses(const Context& ctx, IpFamily family) {
  if (Status s = Fault(ctx, kOpUnicastAddresses, "all"); !s) return s.error();
  if (family != IpFamily::kUnspecified && !KnownFamily(family)) return Invalid("address family");
  if (Result<bool> kernel = netns::Selected(); !kernel || *kernel) {
    if (!kernel) return kernel.error();
    return netns::UnicastAddresses(ctx, family);
  }
  Result<NetState> state = ReadNet(kLinksBit | kRecordsBit | kAddressesBit);
  if (!state) return state.error();
  const std::vector<InterfaceRow> rows = state->Interfaces();
  std::vector<UnicastAddressRow> out;
  for (const AddressEntry& entry : state->addresses) {
    if (family != IpFamily::kUnspecified && entry.address.family != family) continue;
    const InterfaceRow* row = FindInterface(rows, 0, entry.index);
    out.push_back({row ? row->luid : 0, entry.index, entry.address, entry.prefix_length});
  }
  return out;
}

Status DeleteUnicast(const Context& ctx, const UnicastAddressRow& row) {
  const std::string subject = AddressText(row.address);
  if (Status s = Fault(ctx, kOpDeleteUnicast, subject); !s) return s;
  if (Result<bool> kernel = netns::Selected(); !kernel || *kernel) {
    if (!kernel) return kernel.error();
    return netns::DeleteUnicast(ctx, row);
  }
  return UpdateNet(ctx, [&](NetState& state, unsigned& changed) -> Status {
    const std::vector<InterfaceRow> rows = state.Interfaces();
    const InterfaceRow* interface = FindInterface(rows, row.luid, row.index);
    if (interface == nullptr) return NoInterface(subject);
    const size_t before = state.addresses.size();
    std::erase_if(state.addresses, [&](const AddressEntry& e) {
      return e.index == interface->index && e.address == row.address;
    });
    if (state.addresses.size() == before) return NotFound(subject);
    changed |= kAddressesBit;
    return OkStatus();
  });
}

Result<std::vector<AdapterAddresses>> AdaptersAddresses(const Context& ctx, bool all) {
  if (Status s = Fault(ctx, kOpAdaptersAddresses, all ? "all" : "present"); !s) return s.error();
  Result<std::vector<InterfaceRow>> rows = InterfaceTable(ctx);
  if (!rows) return rows.error();
  Result<std::vector<UnicastAddressRow>> addresses = AddressTable(ctx);
  if (!addresses) return addresses.error();
  std::vector<AdapterAddresses> out;
  for (const InterfaceRow& row : *rows) {
    if (!all && row.presence == InterfacePresence::kAbsent) continue;
    AdapterAddresses adapter;
    adapter.friendly_name = row.alias;
    adapter.luid = row.luid;
    adapter.index = row.index;
    adapter.if_type = row.if_type;
    adapter.oper_status = row.oper_status;
    const std::optional<std::string> guid = CanonicalGuid(row.guid);
    adapter.adapter_name = "{" + strings::AsciiUpper(guid.value_or(row.guid)) + "}";
    for (const UnicastAddressRow& address : *addresses) {
      if (address.index == row.index && row.presence != InterfacePresence::kAbsent) {
        adapter.unicast.push_back(
            {row.luid, row.index, address.address, address.on_link_prefix_length});
      }
    }
    if (guid) {
      AppendDnsServers("Tcpip", *guid, adapter.dns_servers);
      AppendDnsServers("Tcpip6", *guid, adapter.dns_servers);
    }
    out.push_back(std::move(adapter));
  }
  if (out.empty()) return Error::Win(win::kErrorNoData, "no network adapters");
  return out;
}

Result<std::vector<ForwardRow>> ForwardTable(const Context& ctx, IpFamily family) {
  if (Status s = Fault(ctx, kOpForwardTable, "all"); !s) return s.error();
  if (family != IpFamily::kUnspecified && !KnownFamily(family)) return Invalid("route family");
  if (Result<bool> kernel = netns::Selected(); !kernel || *kernel) {
    if (!kernel) return kernel.error();
    return netns::ForwardTable(ctx, family);
  }
  Result<NetState> state = ReadNet(kRoutesBit);
  if (!state) return state.error();
  const int64_t now = WallMs(ctx);
  std::vector<ForwardRow> v4;
  std::vector<ForwardRow> rest;
  for (const RouteEntry& entry : state->routes) {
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
  if (Status s = Fault(ctx, kOpRouteCreate, subject); !s) return s;
  if (Status s = CheckRouteKey(row); !s) return s;
  if (Status s = CheckLifetimes(row); !s) return s;
  Result<netaddr::Address> destination = row.destination.prefix.ToAddress();
  if (!destination) return destination.error();
  Result<netaddr::Prefix> prefix =
      netaddr::Prefix::Make(destination->WithoutZone(), row.destination.prefix_length);
  if (!prefix || !prefix->IsMasked()) return Invalid("route destination " + subject);
  if (Result<bool> kernel = netns::Selected(); !kernel || *kernel) {
    if (!kernel) return kernel.error();
    return netns::CreateRoute(ctx, row);
  }
  const int64_t now = WallMs(ctx);
  return UpdateRoutes(
      ctx, row, subject, now,
      [&](NetState& state, unsigned& changed, const InterfaceRow* interface) -> Status {
        if (interface->presence == InterfacePresence::kAbsent) return NotFound(subject);
        for (const RouteEntry& entry : state.routes) {
          if (SameKey(entry.row, *interface, row)) {
            return Error::Win(win::kErrorObjectAlreadyExists, subject + ": the route exists");
          }
        }
        RouteEntry entry;
        entry.row = row;
        entry.row.interface_luid = interface->luid;
        entry.row.interface_index = interface->index;
        SetLifetimes(entry, row, now);
        state.routes.push_back(std::move(entry));
        changed |= kRoutesBit;
        return OkStatus();
      });
}

Status DeleteRoute(const Context& ctx, const ForwardRow& row) {
  const std::string subject = RouteSubject(row);
  if (Status s = Fault(ctx, kOpRouteDelete, subject); !s) return s;
  if (Status s = CheckRouteKey(row); !s) return s;
  if (Result<bool> kernel = netns::Selected(); !kernel || *kernel) {
    if (!kernel) return kernel.error();
    return netns::DeleteRoute(ctx, row);
  }
  const int64_t now = WallMs(ctx);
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
  if (!written) return written;
  return found;
}

Result<ForwardRow> GetRoute(const Context& ctx, const ForwardRow& key) {
  const std::string subject = RouteSubject(key);
  if (Status s = Fault(ctx, kOpRouteGet, subject); !s) return s.error();
  if (Status s = CheckRouteKey(key); !s) return s.error();
  if (Result<bool> kernel = netns::Selected(); !kernel || *kernel) {
    if (!kernel) return kernel.error();
    return netns::GetRoute(ctx, key);
  }
  Result<NetState> state = ReadNet();
  if (!state) return state.error();
  const std::vector<InterfaceRow> rows = state->Interfaces();
  const InterfaceRow* interface = FindInterface(rows, key.interface_luid, key.interface_index);
  if (interface == nullptr) return NoInterface(subject);
  const int64_t now = WallMs(ctx);
  for (const RouteEntry& entry : state->routes) {
    if (!entry.Expired(now) && SameKey(entry.row, *interface, key)) return Shown(entry, now);
  }
  return NotFound(subject);
}

Status SetRoute(const Context& ctx, const ForwardRow& row) {
  const std::string subject = RouteSubject(row);
  if (Status s = Fault(ctx, kOpRouteSet, subject); !s) return s;
  if (Status s = CheckRouteKey(row); !s) return s;
  if (Status s = CheckLifetimes(row); !s) return s;
  if (Result<bool> kernel = netns::Selected(); !kernel || *kernel) {
    if (!kernel) return kernel.error();
    return netns::SetRoute(ctx, row);
  }
  const int64_t now = WallMs(ctx);
  Status found = OkStatus();
  Status written = UpdateRoutes(
      ctx, row, subject, now,
      [&](NetState& state, unsigned& changed, const InterfaceRow* interface) -> Status {
        for (RouteEntry& entry : state.routes) {
          if (!SameKey(entry.row, *interface, row)) continue;
          entry.row.metric = row.metric;
          entry.row.protocol = row.protocol;
          entry.row.immortal = row.immortal;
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

Status SetInterfaceDnsSettings(const Context& ctx, std::string_view interface_guid,
                               const DnsInterfaceSettings& settings) {
  FaultHit hit;
  if (Status s = Fault(ctx, kOpSetInterfaceDns, interface_guid, &hit); !s) {
    // A rule failing the call with code 0 makes it report success without doing anything.
    if (hit.fail_code == 0u) return OkStatus();
    return s;
  }
  constexpr uint32_t kKnownFlags =
      kDnsSettingIpv6 | kDnsSettingNameServer | kDnsSettingProfileNameServer;
  const std::optional<std::string> guid = CanonicalGuid(interface_guid);
  if (settings.version != 1 || (settings.flags & ~kKnownFlags) != 0 || !guid) {
    return Invalid("interface DNS settings");
  }
  Result<std::vector<InterfaceRow>> rows = InterfaceTable(ctx);
  if (!rows) return rows.error();
  const bool known = std::any_of(rows->begin(), rows->end(), [&](const InterfaceRow& row) {
    return CanonicalGuid(row.guid) == guid;
  });
  if (!known) return NoInterface("{" + *guid + "}");

  const std::string key_path =
      InterfaceKeyPath((settings.flags & kDnsSettingIpv6) ? "Tcpip6" : "Tcpip", *guid);
  Result<RegCreated> key = CreateKey(ctx, Hive::kLocalMachine, key_path);
  if (!key) return key.error();
  if (settings.flags & kDnsSettingNameServer) {
    if (Status s = SetValue(ctx, key->key, "NameServer", RegValue::Sz(settings.name_server)); !s) {
      return s;
    }
  }
  if (settings.flags & kDnsSettingProfileNameServer) {
    if (Status s = SetValue(ctx, key->key, "ProfileNameServer",
                            RegValue::Sz(settings.profile_name_server));
        !s) {
      return s;
    }
  }
  return OkStatus();
}

}  // namespace vantora::platform
