// One interface's DNS setting for one address family, the rules that make it valid and the two
// equalities every DNS operation decides with: same identity (interface and family) and same
// configuration (identity, origin and, for a static list, the servers in order).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/networkhost/inventory/interface_id.h"

namespace vantora::networkhost::dns {

// Address family words.
inline constexpr std::string_view kFamilyIPv4 = "ipv4";
inline constexpr std::string_view kFamilyIPv6 = "ipv6";
// Origin words: "automatic" when the interface has no server list of its own for the family,
// "static" when it has one.
inline constexpr std::string_view kOriginAutomatic = "automatic";
inline constexpr std::string_view kOriginStatic = "static";

// A configuration holds at most this many servers, and a desired list no more.
inline constexpr size_t kMaxDNSServers = 8;

using DNSFamily = std::string;
using DNSOrigin = std::string;

struct DNSConfiguration {
  std::string InterfaceID;  // 36 lower-case characters, no braces
  int64_t InterfaceIndex = 0;
  DNSFamily Family;
  DNSOrigin Origin;
  std::vector<netaddr::Address> Servers;  // in the order the interface uses them

  // Member by member and exact (interface id case included): how stored records are compared.
  // Decisions about live settings use sameDNSIdentity and sameDNSConfiguration instead.
  bool operator==(const DNSConfiguration&) const = default;
};

// The observed server list of one family of one interface, as BuildDNSPlan takes it.
struct DNSSnapshot {
  int64_t InterfaceIndex = 0;
  DNSFamily Family;
  std::vector<netaddr::Address> Servers;

  bool operator==(const DNSSnapshot&) const = default;
};

// The interface identity rules are the inventory's: exactly 36 characters, "-" at 8, 13, 18
// and 23, lower-case hex elsewhere, not all zeros; an index from 1 to 4294967295.
using inventory::validInterfaceID;
using inventory::validInterfaceIndex;

// OK or ErrDNSSnapshotInvalid: a valid index and family, and servers that are usable addresses
// of that family (IPv4-mapped counts as IPv6), none repeated. No limit on their number.
Status validateDNSSnapshot(const DNSSnapshot& row);

// OK or ErrDNSSnapshotInvalid: a valid interface id and origin, at most 8 servers, at least one
// when static, none IPv4-mapped or zoned, and validateDNSSnapshot on index, family and servers.
Status validateDNSConfiguration(const DNSConfiguration& row);

// Interface ids equal ignoring letter case, equal indexes and equal families.
bool sameDNSIdentity(const DNSConfiguration& a, const DNSConfiguration& b);

// Same identity and origin; two automatic settings are equal whatever servers they report,
// two static ones only with the same servers in the same order.
bool sameDNSConfiguration(const DNSConfiguration& a, const DNSConfiguration& b);

}  // namespace vantora::networkhost::dns
