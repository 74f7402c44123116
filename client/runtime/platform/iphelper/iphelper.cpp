// The IP helper port's front: every call passes the fault shim under its id and subject, its
// arguments are checked, and the backend the machine selects serves it (iphelper_backend.h).
#include <algorithm>
#include <sstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/iphelper_backend.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/iphelper/net_tables_emulated.h"
#include "client/runtime/platform/machine/faults.h"

namespace vantora::platform {
namespace {

using iphelper_backend::Invalid;
using iphelper_backend::KnownFamily;
using iphelper_backend::LuidSubject;
using iphelper_backend::NoInterface;
using iphelper_backend::Ops;

// ApplyNetPatch goes along with the fault point so that a rule can change the net tables before
// the call reads them. `hit` is left null by callers that treat each failure alike;
// SetInterfaceDnsSettings passes one because it must recognise a rule that fails with code 0.
Status Fault(const Context& ctx, std::string_view op, std::string_view subject,
             FaultHit* hit = nullptr) {
  return FaultPoint(ctx, op, subject, ApplyNetPatch, hit);
}

std::string IndexSubject(uint32_t index) { return "index " + std::to_string(index); }
std::string RouteSubject(const ForwardRow& row) { return row.destination.ToString(); }
// An unknown family also yields 128, so the family has to be checked before this width means
// anything.
uint8_t Width(IpFamily family) { return family == IpFamily::kIpv4 ? 32 : 128; }

// The checks every route call makes on its key.
Status CheckRouteKey(const ForwardRow& row) {
  const IpFamily family = row.destination.prefix.family;
  // The family test comes first because Width takes whatever is not IPv4 for 128 bits. After it,
  // an IPv4 /32 passes and a /33 gives 87.
  if (!KnownFamily(family)) return Invalid("route destination family");
  if (row.destination.prefix_length > Width(family)) return Invalid("route prefix length");
  if (row.next_hop.family != family) return Invalid("route next hop family");
  // One of the two members is enough. With both at 0 the later lookup would go by index 0 instead
  // of reporting a malformed key.
  if (row.interface_luid == 0 && row.interface_index == 0) return Invalid("route interface");
  return OkStatus();
}

Status CheckLifetimes(const ForwardRow& row) {
  // This holds for immortal routes too. kInfiniteLifetime is the largest 32-bit value, so a row
  // with a valid lifetime of 600 and the default infinite preferred lifetime fails here; the
  // caller has to lower both.
  if (row.preferred_lifetime > row.valid_lifetime) return Invalid("route preferred lifetime");
  // For a mortal route 1 and 3600 pass, while 0 and 3601 give 87. An immortal route skips the
  // range, so larger finite numbers can reach the backend.
  if (!row.immortal && row.valid_lifetime != kInfiniteLifetime &&
      (row.valid_lifetime == 0 || row.valid_lifetime > kMaxRouteLifetimeSeconds)) {
    return Invalid("route lifetime");
  }
  return OkStatus();
}

// One interface row by LUID or (with LUID 0) by index; 2 when there is none.
Result<InterfaceRow> InterfaceEntry(const Context& ctx, const std::string& subject, NetLuid luid,
                                    uint32_t index) {
  // The shim runs before the backend is chosen, so an injected failure is reported even when the
  // configuration or the tables could not be read.
  if (Status s = Fault(ctx, kOpInterfaceEntry, subject); !s) return s.error();
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  Result<std::vector<InterfaceRow>> rows = (*backend)->interfaces(ctx);
  if (!rows) return rows.error();
  // With both at 0 FindInterface would search by index and could return a row that carries index
  // 0. The test follows the read, so an unreadable table is reported ahead of code 2.
  if (luid == 0 && index == 0) return NoInterface(subject);
  // The row is copied out because the pointer leads into `rows`, which ends with this call.
  if (const InterfaceRow* row = iphelper_backend::FindInterface(*rows, luid, index)) return *row;
  return NoInterface(subject);
}

}  // namespace

namespace iphelper_backend {

Error NotFound(std::string_view what) {
  return Error::Win(win::kErrorNotFound, std::string(what) + ": element not found");
}
Error NoInterface(std::string_view what) {
  return Error::Win(win::kErrorFileNotFound, std::string(what) + ": no such interface");
}
Error Invalid(std::string_view what) {
  return Error::Win(win::kErrorInvalidParameter, std::string(what) + ": invalid parameter");
}

// The number is printed in hex without leading zeros, and fault rules see this text as the
// subject. Type 53 (0x35) with index 12 gives "luid 0x3500000c000000".
std::string LuidSubject(NetLuid luid) {
  std::ostringstream out;
  out << "luid 0x" << std::hex << luid;
  return out.str();
}

// A LUID other than 0 decides alone: when no row has it the result is null, even if the index
// would have matched. The first match wins, and the pointer is valid only as long as the caller
// keeps `rows` alive and unchanged.
const InterfaceRow* FindInterface(const std::vector<InterfaceRow>& rows, NetLuid luid,
                                  uint32_t index) {
  for (const InterfaceRow& row : rows) {
    if (luid != 0 ? row.luid == luid : row.index == index) return &row;
  }
  return nullptr;
}

std::optional<std::string> CanonicalGuid(std::string_view text) {
  text = strings::TrimAsciiWhitespace(text);
  // 38 characters are the 36 of the GUID plus both braces. Text with a single brace keeps its 37
  // characters and is refused by the size test below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  std::string out = strings::AsciiLower(text);
  for (size_t i = 0; i < out.size(); ++i) {
    // The groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23. The text is
    // already lower case, so testing a to f covers upper-case input as well.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (out[i] >= '0' && out[i] <= '9') || (out[i] >= 'a' && out[i] <= 'f');
    if (dash ? out[i] != '-' : !hex) return std::nullopt;
  }
  return out;
}

}  // namespace iphelper_backend

Result<std::vector<InterfaceRow>> Interfaces(const Context& ctx) {
  if (Status s = Fault(ctx, kOpInterfaces, "all"); !s) return s.error();
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  return (*backend)->interfaces(ctx);
}

// LUID 0 makes the shared lookup go by index.
Result<InterfaceRow> InterfaceByIndex(const Context& ctx, uint32_t index) {
  return InterfaceEntry(ctx, IndexSubject(index), 0, index);
}

Result<InterfaceRow> InterfaceByLuid(const Context& ctx, NetLuid luid) {
  return InterfaceEntry(ctx, LuidSubject(luid), luid, 0);
}

Result<IpInterfaceRow> IpInterface(const Context& ctx, NetLuid luid, IpFamily family) {
  const std::string subject = LuidSubject(luid);
  if (Status s = Fault(ctx, kOpIpInterface, subject); !s) return s.error();
  // kUnspecified is refused here, unlike in the table calls, because one entry belongs to exactly
  // one family.
  if (!KnownFamily(family)) return Invalid(subject);
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  return (*backend)->ip_interface(ctx, luid, family);
}

Result<std::vector<IpInterfaceRow>> IpInterfaceTable(const Context& ctx, IpFamily family) {
  if (Status s = Fault(ctx, kOpIpInterfaceTable, "all"); !s) return s.error();
  if (family != IpFamily::kUnspecified && !KnownFamily(family)) {
    return Invalid("interface family");
  }
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  return (*backend)->ip_interface_table(ctx, family);
}

Result<std::vector<UnicastAddressRow>> UnicastAddresses(const Context& ctx, IpFamily family) {
  if (Status s = Fault(ctx, kOpUnicastAddresses, "all"); !s) return s.error();
  if (family != IpFamily::kUnspecified && !KnownFamily(family)) return Invalid("address family");
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  return (*backend)->unicast_addresses(ctx, family);
}

Status DeleteUnicast(const Context& ctx, const UnicastAddressRow& row) {
  if (Status s = Fault(ctx, kOpDeleteUnicast, net_emulated::AddressText(row.address)); !s) {
    return s;
  }
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  return (*backend)->delete_unicast(ctx, row);
}

Result<std::vector<AdapterAddresses>> AdaptersAddresses(const Context& ctx, bool all) {
  if (Status s = Fault(ctx, kOpAdaptersAddresses, all ? "all" : "present"); !s) return s.error();
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  Result<std::vector<InterfaceRow>> rows = (*backend)->interfaces(ctx);
  if (!rows) return rows.error();
  Result<std::vector<UnicastAddressRow>> addresses =
      (*backend)->unicast_addresses(ctx, IpFamily::kUnspecified);
  if (!addresses) return addresses.error();
  std::vector<AdapterAddresses> out;
  for (const InterfaceRow& row : *rows) {
    // Rows of unknown presence stay in the shorter list; it leaves out just the absent ones.
    if (!all && row.presence == InterfacePresence::kAbsent) continue;
    AdapterAddresses adapter;
    adapter.friendly_name = row.alias;
    adapter.luid = row.luid;
    adapter.index = row.index;
    adapter.if_type = row.if_type;
    adapter.oper_status = row.oper_status;
    const std::optional<std::string> guid = iphelper_backend::CanonicalGuid(row.guid);
    // The canonical form has no braces, so a GUID recorded with them does not get a second pair. A
    // malformed GUID is still shown, as recorded but in upper case.
    adapter.adapter_name = "{" + strings::AsciiUpper(guid.value_or(row.guid)) + "}";
    for (const UnicastAddressRow& address : *addresses) {
      // Addresses are joined by index. An absent adapter gets none even if the number matches,
      // since its index may have been reassigned to another link.
      if (address.index == row.index && row.presence != InterfacePresence::kAbsent) {
        adapter.unicast.push_back(
            {row.luid, row.index, address.address, address.on_link_prefix_length});
      }
    }
    // The registry path is built from the canonical GUID, so an adapter with a malformed one is
    // listed without DNS servers.
    if (guid) iphelper_backend::AppendDnsServers(*guid, adapter.dns_servers);
    out.push_back(std::move(adapter));
  }
  // This also covers a table whose rows are all absent when `all` is false.
  if (out.empty()) return Error::Win(win::kErrorNoData, "no network adapters");
  return out;
}

Result<std::vector<ForwardRow>> ForwardTable(const Context& ctx, IpFamily family) {
  if (Status s = Fault(ctx, kOpForwardTable, "all"); !s) return s.error();
  if (family != IpFamily::kUnspecified && !KnownFamily(family)) return Invalid("route family");
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  return (*backend)->forward_table(ctx, family);
}

Status CreateRoute(const Context& ctx, const ForwardRow& row) {
  const std::string subject = RouteSubject(row);
  if (Status s = Fault(ctx, kOpRouteCreate, subject); !s) return s;
  if (Status s = CheckRouteKey(row); !s) return s;
  if (Status s = CheckLifetimes(row); !s) return s;
  // CheckRouteKey has already limited the family to the two that ToAddress converts.
  Result<netaddr::Address> destination = row.destination.prefix.ToAddress();
  if (!destination) return destination.error();
  Result<netaddr::Prefix> prefix =
      netaddr::Prefix::Make(destination->WithoutZone(), row.destination.prefix_length);
  if (!prefix || !prefix->IsMasked()) return Invalid("route destination " + subject);
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  return (*backend)->create_route(ctx, row);
}

Status DeleteRoute(const Context& ctx, const ForwardRow& row) {
  if (Status s = Fault(ctx, kOpRouteDelete, RouteSubject(row)); !s) return s;
  // Lifetimes are not checked, because removal goes by the key and does not read them.
  if (Status s = CheckRouteKey(row); !s) return s;
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  return (*backend)->delete_route(ctx, row);
}

Result<ForwardRow> GetRoute(const Context& ctx, const ForwardRow& key) {
  if (Status s = Fault(ctx, kOpRouteGet, RouteSubject(key)); !s) return s.error();
  if (Status s = CheckRouteKey(key); !s) return s.error();
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  return (*backend)->get_route(ctx, key);
}

Status SetRoute(const Context& ctx, const ForwardRow& row) {
  if (Status s = Fault(ctx, kOpRouteSet, RouteSubject(row)); !s) return s;
  if (Status s = CheckRouteKey(row); !s) return s;
  // The lifetimes replace those of the route, so they obey the same limits as on creation.
  if (Status s = CheckLifetimes(row); !s) return s;
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  return (*backend)->set_route(ctx, row);
}

Status SetInterfaceDnsSettings(const Context& ctx, std::string_view interface_guid,
                               const DnsInterfaceSettings& settings) {
  // The hit record is needed because code 0 still arrives as a failed Status, and the code alone
  // tells it from a real failure.
  FaultHit hit;
  if (Status s = Fault(ctx, kOpSetInterfaceDns, interface_guid, &hit); !s) {
    // A rule failing the call with code 0 makes it report success without doing anything.
    if (hit.fail_code == 0u) return OkStatus();
    return s;
  }
  constexpr uint32_t kKnownFlags =
      kDnsSettingIpv6 | kDnsSettingNameServer | kDnsSettingProfileNameServer;
  const std::optional<std::string> guid = iphelper_backend::CanonicalGuid(interface_guid);
  // Unknown bits are refused rather than ignored: 0x203 passes, 0x4 gives 87.
  if (settings.version != 1 || (settings.flags & ~kKnownFlags) != 0 || !guid) {
    return Invalid("interface DNS settings");
  }
  Result<const Ops*> backend = iphelper_backend::Selected();
  if (!backend) return backend.error();
  Result<std::vector<InterfaceRow>> rows = (*backend)->interfaces(ctx);
  if (!rows) return rows.error();
  // Both sides are compared in canonical form, so a GUID recorded in braces or upper case still
  // matches. A malformed one becomes an empty optional, which cannot equal `guid`, known to hold a
  // value here. Presence is not looked at, so a retained absent adapter can be configured too.
  const bool known = std::any_of(rows->begin(), rows->end(), [&](const InterfaceRow& row) {
    return iphelper_backend::CanonicalGuid(row.guid) == guid;
  });
  if (!known) return NoInterface("{" + *guid + "}");
  // This bypasses the Ops table because the DNS values live in the registry whichever backend
  // serves the interfaces.
  return iphelper_backend::WriteInterfaceDns(ctx, *guid, settings);
}

}  // namespace vantora::platform
