// IPv4 and IPv6 addresses as values: strict parsing, canonical (RFC 5952) text, classification,
// ordering and hashing.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/errors.h"

namespace vantora::netaddr {

enum class Family : uint8_t { kIPv4 = 4, kIPv6 = 6 };

struct AddressParseOptions {
  // Accept an IPv6 zone ("fe80::1%eth0"). Off by default: a zone in a configured address is
  // almost always a mistake, and a zone never applies to IPv4.
  bool allow_zone = false;
};

class Address {
 public:
  // 0.0.0.0.
  Address() = default;

  static Address FromV4(const std::array<uint8_t, 4>& bytes);
  // `value` in host order: 0x7f000001 is 127.0.0.1.
  static Address FromV4(uint32_t value);
  static Address FromV6(const std::array<uint8_t, 16>& bytes);

  // Dotted quad with exactly four decimal fields, no leading zeros and no shorthand; or IPv6 with
  // at most one "::" and an optional dotted quad in the last 32 bits. No brackets.
  static Result<Address> Parse(std::string_view text, AddressParseOptions options = {});

  Family family() const { return family_; }
  bool Is4() const { return family_ == Family::kIPv4; }
  bool Is6() const { return family_ == Family::kIPv6; }
  // ::ffff:a.b.c.d.
  bool Is4In6() const;
  int BitLen() const { return Is4() ? 32 : 128; }

  // 4 bytes for IPv4, 16 for IPv6, network order.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), Is4() ? 4u : 16u}; }
  // The IPv4-mapped form of an IPv4 address; IPv6 unchanged.
  std::array<uint8_t, 16> As16() const;
  // The IPv4 bytes of an IPv4 or IPv4-mapped address; zeros for any other IPv6 address.
  std::array<uint8_t, 4> As4() const;

  // An IPv4-mapped address as plain IPv4 (its zone dropped); any other address unchanged.
  Address Unmap() const;
  // Empty unless parsed with a zone.
  const std::string& zone() const { return zone_; }
  Address WithoutZone() const;

  // Classification looks through IPv4 mapping: ::ffff:127.0.0.1 is loopback, as it is on a
  // dual-stack socket.
  bool IsUnspecified() const;  // 0.0.0.0, ::
  bool IsLoopback() const;     // 127.0.0.0/8, ::1
  bool IsPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocal() const;    // unicast only: 169.254/16, fe80::/10
  bool IsMulticast() const;    // 224.0.0.0/4, ff00::/8

  // Lower case, no leading zeros, the longest run (2 groups or more, leftmost on ties) of zero
  // groups shown as "::", IPv4-mapped as ::ffff:a.b.c.d, then "%zone" when there is one.
  std::string ToString() const;

  size_t Hash() const;

  // IPv4 before IPv6, then by bytes, then by zone.
  friend std::strong_ordering operator<=>(const Address& a, const Address& b);
  friend bool operator==(const Address& a, const Address& b) = default;

 private:
  friend class Prefix;

  // IPv4 occupies the first four bytes; the rest stay zero so defaulted equality holds.
  std::array<uint8_t, 16> bytes_{};
  Family family_ = Family::kIPv4;
  std::string zone_;
};

std::ostream& operator<<(std::ostream& os, const Address& address);

}  // namespace vantora::netaddr

template <>
struct std::hash<vantora::netaddr::Address> {
  size_t operator()(const vantora::netaddr::Address& a) const { return a.Hash(); }
};
