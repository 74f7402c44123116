// What a backend of the IP helper port provides, below the port's own front (iphelper.cpp: the
// fault shim, the argument checks and the choice of backend). A backend sees only calls that
// passed the shim and well-formed arguments. This machine has two, chosen by its configuration
// (net_backend.cpp): the emulated tables (iphelper_emulated.cpp) and a network name space's
// kernel tables (iphelper_netns.h); a Windows build would have the system's own. Per-interface DNS
// servers live in the registry port on every backend here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::platform::iphelper_backend {

struct Ops {
  Result<std::vector<InterfaceRow>> (*interfaces)(const Context& ctx);
  // A family the port knows; 1168 when the interface has no entry of that family.
  Result<IpInterfaceRow> (*ip_interface)(const Context& ctx, NetLuid luid, IpFamily family);
  // kUnspecified or a family the port knows.
  Result<std::vector<IpInterfaceRow>> (*ip_interface_table)(const Context& ctx, IpFamily family);
  Result<std::vector<UnicastAddressRow>> (*unicast_addresses)(const Context& ctx,
                                                              IpFamily family);
  Status (*delete_unicast)(const Context& ctx, const UnicastAddressRow& row);
  Result<std::vector<ForwardRow>> (*forward_table)(const Context& ctx, IpFamily family);
  // A checked key, lifetimes and (create) a masked destination.
  Status (*create_route)(const Context& ctx, const ForwardRow& row);
  Status (*delete_route)(const Context& ctx, const ForwardRow& row);
  Result<ForwardRow> (*get_route)(const Context& ctx, const ForwardRow& key);
  Status (*set_route)(const Context& ctx, const ForwardRow& row);
};

// The backend the machine's configuration selects; 13 when it names no known backend.
Result<const Ops*> Selected();
// The emulated tables' backend.
const Ops& EmulatedOps();

// The DNS servers the registry holds for the interface `guid` (canonical, see CanonicalGuid):
// NameServer, else DhcpNameServer, of the IPv4 stack, then of the IPv6 stack.
void AppendDnsServers(const std::string& guid, std::vector<netaddr::Address>& out);
// Writes the settings' values under the interface's key of the stack the flags name.
Status WriteInterfaceDns(const Context& ctx, const std::string& guid,
                         const DnsInterfaceSettings& settings);

// Lower-case GUID text without braces, or nothing when `text` is no GUID.
std::optional<std::string> CanonicalGuid(std::string_view text);
// The interface a row names: by LUID, or by index when the LUID is 0.
const InterfaceRow* FindInterface(const std::vector<InterfaceRow>& rows, NetLuid luid,
                                  uint32_t index);

// The port's outcomes, named once.
Error NotFound(std::string_view what);     // 1168
Error NoInterface(std::string_view what);  // 2
Error Invalid(std::string_view what);      // 87
std::string LuidSubject(NetLuid luid);
inline bool KnownFamily(IpFamily family) {
  return family == IpFamily::kIpv4 || family == IpFamily::kIpv6;
}

}  // namespace vantora::platform::iphelper_backend
