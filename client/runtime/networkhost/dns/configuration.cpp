#include "client/runtime/networkhost/dns/configuration.h"

#include <cstddef>

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/networkhost/dns/errors.h"

namespace vantora::networkhost::dns {
namespace {

// A server that can stand in a list at all: neither unspecified nor multicast.
bool UsableServer(const netaddr::Address& server) {
  return !server.IsUnspecified() && !server.IsMulticast();
}

bool OfFamily(const netaddr::Address& server, std::string_view family) {
  return family == kFamilyIPv4 ? server.Is4() : server.Is6();
}

}  // namespace

Status validateDNSSnapshot(const DNSSnapshot& row) {
  if (!validInterfaceIndex(row.InterfaceIndex)) return ErrDNSSnapshotInvalid;
  if (row.Family != kFamilyIPv4 && row.Family != kFamilyIPv6) return ErrDNSSnapshotInvalid;
  for (size_t i = 0; i < row.Servers.size(); ++i) {
    const netaddr::Address& server = row.Servers[i];
    if (!UsableServer(server) || !OfFamily(server, row.Family)) return ErrDNSSnapshotInvalid;
    for (size_t j = 0; j < i; ++j) {
      if (row.Servers[j] == server) return ErrDNSSnapshotInvalid;
    }
  }
  return OkStatus();
}

Status validateDNSConfiguration(const DNSConfiguration& row) {
  if (!validInterfaceID(row.InterfaceID)) return ErrDNSSnapshotInvalid;
  if (row.Origin != kOriginAutomatic && row.Origin != kOriginStatic) return ErrDNSSnapshotInvalid;
  if (row.Servers.size() > kMaxDNSServers) return ErrDNSSnapshotInvalid;
  if (row.Origin == kOriginStatic && row.Servers.empty()) return ErrDNSSnapshotInvalid;
  for (const netaddr::Address& server : row.Servers) {
    // The system's DNS settings hold neither form; a recorded one could never be matched.
    if (server.Is4In6() || !server.zone().empty()) return ErrDNSSnapshotInvalid;
  }
  return validateDNSSnapshot({row.InterfaceIndex, row.Family, row.Servers});
}

bool sameDNSIdentity(const DNSConfiguration& a, const DNSConfiguration& b) {
  return strings::EqualsIgnoreAsciiCase(a.InterfaceID, b.InterfaceID) &&
         a.InterfaceIndex == b.InterfaceIndex && a.Family == b.Family;
}

bool sameDNSConfiguration(const DNSConfiguration& a, const DNSConfiguration& b) {
  if (!sameDNSIdentity(a, b) || a.Origin != b.Origin) return false;
  // An automatic setting's servers come from outside (DHCP, router advertisements) and change
  // without anyone touching the interface; only the origin says who owns it.
  if (a.Origin == kOriginAutomatic) return true;
  return a.Servers == b.Servers;
}

}  // namespace vantora::networkhost::dns
