// IP prefixes ("192.0.2.0/24", "::/0"): strict parsing, containment, canonical text.
#pragma once

#include <compare>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"

namespace vantora::netaddr {

struct PrefixParseOptions {
  // Keep an address with bits set behind the mask ("192.0.2.7/24", the way interface addresses
  // are written) instead of refusing it; Masked() then gives the network.
  bool allow_host_bits = false;
};

class Prefix {
 public:
  // 0.0.0.0/0.
  Prefix() = default;

  // Refuses a zone and a length outside 0..BitLen(). Host bits are kept as given.
  static Result<Prefix> Make(const Address& address, int bits);

  // "address/length": the address as Address::Parse takes it (no zone), the length in decimal
  // without sign or leading zeros. Host bits set behind the mask are refused unless asked for.
  static Result<Prefix> Parse(std::string_view text, PrefixParseOptions options = {});

  const Address& address() const { return address_; }
  int bits() const { return bits_; }
  Family family() const { return address_.family(); }

  // No bit is set behind the mask.
  bool IsMasked() const;
  // The same prefix with the bits behind the mask cleared.
  Prefix Masked() const;

  // Same family and the first bits() bits equal. An IPv4-mapped address is IPv6 here: Unmap()
  // it to test it against an IPv4 prefix. A zone does not matter.
  bool Contains(const Address& address) const;
  // The two share at least one address.
  bool Overlaps(const Prefix& other) const;

  std::string ToString() const;
  size_t Hash() const;

  // By family, then address, then length.
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b);
  friend bool operator==(const Prefix& a, const Prefix& b) = default;

 private:
  Prefix(Address address, int bits) : address_(std::move(address)), bits_(bits) {}

  Address address_;
  int bits_ = 0;
};

std::ostream& operator<<(std::ostream& os, const Prefix& prefix);

}  // namespace vantora::netaddr

template <>
struct std::hash<vantora::netaddr::Prefix> {
  size_t operator()(const vantora::netaddr::Prefix& p) const { return p.Hash(); }
};
