/*
 * Builds IP prefixes from an address and a length, and answers questions about them by comparing
 * leading bits. Make and Parse check the length against the address family before they construct a
 * prefix, and the bit arithmetic in Masked, Contains and Overlaps relies on that bound. Errors
 * carry kInvalidPrefix, whichever of the two refuses.
 */
#include "client/runtime/internal/netaddr/prefix.h"

#include <algorithm>
#include <ostream>
#include <utility>

namespace vantora::netaddr {
namespace {

// Quotes at most the first 80 bytes of the input, so an overlong text cannot swell the message;
// "..." marks the cut.
Error PrefixError(std::string_view text, std::string_view why) {
  constexpr size_t kMax = 80;
  std::string quoted = "\"" + std::string(text.substr(0, kMax)) + (text.size() > kMax ? "..." : "");
  quoted += '"';
  return Error::WithText(std::string(kInvalidPrefix),
                         "invalid IP prefix " + quoted + ": " + std::string(why));
}

// True when the first `bits` bits of a and b are equal.
bool SameLeadingBits(std::span<const uint8_t> a, std::span<const uint8_t> b, int bits) {
  int whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  int rest = bits % 8;
  // Whole bytes are done here. Returning also keeps a full-length prefix (32 bits, whole = 4) from
  // reading a[4], past the end.
  if (rest == 0) return true;
  // The cast drops what is shifted above the low byte: for rest = 1, 0xff << 7 is 0x7f80, which
  // leaves 0x80.
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

Result<Prefix> Prefix::Make(const Address& address, int bits) {
  if (!address.zone().empty()) {
    return Error::WithText(std::string(kInvalidPrefix), "invalid IP prefix: address has a zone");
  }
  if (bits < 0 || bits > address.BitLen()) {
    return Error::WithText(std::string(kInvalidPrefix),
                           "invalid IP prefix: length " + std::to_string(bits) + " out of range");
  }
  return Prefix(address, bits);
}

Result<Prefix> Prefix::Parse(std::string_view text, PrefixParseOptions options) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return PrefixError(text, "no \"/\"");
  std::string_view addr_text = text.substr(0, slash);
  std::string_view len_text = text.substr(slash + 1);
  if (addr_text.find('%') != std::string_view::npos) return PrefixError(text, "zone not allowed");
  auto address = Address::Parse(addr_text);
  if (!address) return PrefixError(text, address.error().Text());

  // Three digits at most keep the sum below 1000, so the int cannot overflow before the range
  // check.
  if (len_text.empty() || len_text.size() > 3 ||
      !std::all_of(len_text.begin(), len_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return PrefixError(text, "length is not a decimal number");
  }
  if (len_text.size() > 1 && len_text[0] == '0') return PrefixError(text, "leading zero in length");
  int bits = 0;
  for (char c : len_text) bits = bits * 10 + (c - '0');
  if (bits > address->BitLen()) return PrefixError(text, "length out of range");

  Prefix prefix(std::move(*address), bits);
  if (!options.allow_host_bits && !prefix.IsMasked()) {
    return PrefixError(text, "host bits set behind the mask");
  }
  return prefix;
}

// Compares addresses only, since Masked() leaves the length alone.
bool Prefix::IsMasked() const { return Masked().address_ == address_; }

Prefix Prefix::Masked() const {
  std::array<uint8_t, 16> b{};
  auto src = address_.Bytes();
  std::copy(src.begin(), src.end(), b.begin());
  for (int i = 0; i < static_cast<int>(src.size()); ++i) {
    // Number of mask bits that fall in byte i. For /25, bytes 0 to 2 keep 8 and byte 3 keeps 1,
    // where 0xff00 >> 1 is 0x7f80 and its low byte 0x80 is the mask.
    int keep = std::clamp(bits_ - i * 8, 0, 8);
    b[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  Address masked = address_;
  masked.bytes_ = b;
  return Prefix(std::move(masked), bits_);
}

bool Prefix::Contains(const Address& address) const {
  // The family test must come first: SameLeadingBits does not check the size of its second span.
  return address.family() == family() && SameLeadingBits(address_.Bytes(), address.Bytes(), bits_);
}

bool Prefix::Overlaps(const Prefix& other) const {
  return other.family() == family() &&
         SameLeadingBits(address_.Bytes(), other.address_.Bytes(), std::min(bits_, other.bits_));
}

std::string Prefix::ToString() const { return address_.ToString() + "/" + std::to_string(bits_); }

size_t Prefix::Hash() const { return address_.Hash() * 31 + static_cast<size_t>(bits_); }

std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
  if (auto c = a.address_ <=> b.address_; c != 0) return c;
  return a.bits_ <=> b.bits_;
}

std::ostream& operator<<(std::ostream& os, const Prefix& prefix) { return os << prefix.ToString(); }

}  // namespace vantora::netaddr
