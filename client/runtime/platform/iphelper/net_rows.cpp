// Conversions between the port's Windows-shaped rows and addresses, shared by every backend.
#include <charconv>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::platform {

// These are the words SeedInterfaces accepts for "presence" and DumpNet writes, so renaming one
// would stop a dump from seeding again.
std::string_view PresenceName(InterfacePresence presence) {
  switch (presence) {
    case InterfacePresence::kPresent:
      return "present";
    case InterfacePresence::kAbsent:
      return "absent";
    case InterfacePresence::kUnknown:
      // Leaves the switch so that a value outside the enum also reads as "unknown".
      break;
  }
  return "unknown";
}

Result<SockAddrInet> SockAddrInet::From(const netaddr::Address& address) {
  SockAddrInet out;
  if (address.Is4()) {
    out.family = IpFamily::kIpv4;
    const std::array<uint8_t, 4> v4 = address.As4();
    std::copy(v4.begin(), v4.end(), out.bytes.begin());
    return out;
  }
  out.family = IpFamily::kIpv6;
  out.bytes = address.As16();
  const std::string& zone = address.zone();
  if (!zone.empty()) {
    const char* end = zone.data() + zone.size();
    // The zone has to be one whole decimal number: "12" gives scope_id 12, "eth0" sets ec, and
    // "12a" stops at the "a", which the ptr check catches. No interface name is looked up.
    auto [ptr, ec] = std::from_chars(zone.data(), end, out.scope_id);
    if (ec != std::errc() || ptr != end) {
      return Error::Win(win::kErrorInvalidParameter, "invalid IPv6 zone \"" + zone + "\"");
    }
  }
  return out;
}

SockAddrInet SockAddrInet::Unspecified(IpFamily family) {
  SockAddrInet out;
  out.family = family;
  return out;
}

Result<netaddr::Address> SockAddrInet::ToAddress() const {
  if (family == IpFamily::kIpv4) {
    return netaddr::Address::FromV4(std::array<uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  if (family != IpFamily::kIpv6) {
    return Error::Win(win::kErrorInvalidParameter,
                      "address family " + std::to_string(static_cast<uint16_t>(family)));
  }
  netaddr::Address plain = netaddr::Address::FromV6(bytes);
  // Scope 0 means no zone. Any other scope goes through the text form: scope 12 on fe80::1 is
  // parsed from "fe80::1%12".
  if (scope_id == 0) return plain;
  return netaddr::Address::Parse(plain.ToString() + "%" + std::to_string(scope_id),
                                 {.allow_zone = true});
}

bool SockAddrInet::IsUnspecified() const {
  // IPv4 uses only the first four bytes; every other family is compared over all 16. The scope
  // does not count.
  const size_t used = family == IpFamily::kIpv4 ? 4 : 16;
  for (size_t i = 0; i < used; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

Result<IpPrefixRow> IpPrefixRow::From(const netaddr::Prefix& prefix) {
  Result<SockAddrInet> address = SockAddrInet::From(prefix.address());
  if (!address) return address.error();
  return IpPrefixRow{*address, static_cast<uint8_t>(prefix.bits())};
}

std::string IpPrefixRow::ToString() const {
  // A family that is neither IPv4 nor IPv6 still gets a text: family 99 with length 24 prints
  // "family 99/24".
  Result<netaddr::Address> address = prefix.ToAddress();
  std::string text = address ? address->ToString()
                             : "family " + std::to_string(static_cast<uint16_t>(prefix.family));
  return text + "/" + std::to_string(prefix_length);
}

ForwardRow InitializeForwardRow() { return ForwardRow{}; }

}  // namespace vantora::platform
