/*
 * Turns address text into a family, sixteen bytes and an optional zone, and answers questions
 * about them. Parse cuts the zone off at the first '%', picks the IPv4 or IPv6 reader by whether a
 * ':' is left, and wraps the reader's reason in an error that quotes the input; ToString goes the
 * other way. IPv4 fills the first four bytes and leaves the rest zero, which matters because
 * equality, ordering and hashing read all sixteen. The classification methods go through Unmap
 * first, so an IPv4-mapped address is judged by the IPv4 rules.
 */
#include "client/runtime/internal/netaddr/address.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>

namespace vantora::netaddr {
namespace {

// Error texts quote the input; a runaway input is cut so a log line stays readable.
std::string Quote(std::string_view text) {
  constexpr size_t kMax = 80;
  std::string out = "\"";
  out.append(text.substr(0, kMax));
  if (text.size() > kMax) out += "...";
  out += '"';
  return out;
}

Error AddressError(std::string_view text, std::string_view why) {
  return Error::WithText(std::string(kInvalidAddress),
                         "invalid IP address " + Quote(text) + ": " + std::string(why));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses exactly a dotted quad; returns the reason on failure.
std::optional<std::string_view> ParseV4(std::string_view s, uint8_t* out) {
  // Every reason returned is a string literal, so the view outlives the call. On failure the
  // output may already hold some fields.
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return "IPv4 address needs four fields";
      ++i;
    }
    size_t start = i;
    int value = 0;
    // Reading stops after a fourth digit: enough to notice that a field is too long, while the
    // value stays below 10000 and cannot overflow.
    while (i < s.size() && IsDigit(s[i]) && i - start < 4) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0) return "empty or non-decimal IPv4 field";
    // A lone "0" passes, while "00" and "04" do not.
    if (digits > 1 && s[start] == '0') return "leading zero in IPv4 field";
    if (digits > 3 || value > 255) return "IPv4 field above 255";
    out[field] = static_cast<uint8_t>(value);
  }
  if (i != s.size()) return "unexpected text after IPv4 address";
  return std::nullopt;
}

std::optional<std::string_view> ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  // Groups are stored from the left as they are read, and ellipsis keeps the index where "::"
  // stood, or -1. The gap is opened only after the loop, once the number of groups is known.
  uint16_t groups[8] = {};
  int n = 0;
  int ellipsis = -1;
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    // For plain "::" the loop below never runs, and all eight groups end up zero.
    i = 2;
  } else if (s.starts_with(":")) {
    return "leading single colon";
  }
  while (i < s.size()) {
    size_t start = i;
    uint32_t value = 0;
    // A fifth digit is read only so that it can be refused below.
    while (i < s.size() && HexValue(s[i]) >= 0 && i - start < 5) {
      value = value * 16 + static_cast<uint32_t>(HexValue(s[i]));
      ++i;
    }
    size_t digits = i - start;
    if (i < s.size() && s[i] == '.') {
      // A dotted quad may only fill the last 32 bits.
      if (n > 6) return "too many groups before the IPv4 part";
      // The digits just read as hexadecimal are dropped, and the quad is read again as decimal
      // from its first field. ParseV4 insists on reaching the end of the text, so nothing can
      // follow it.
      uint8_t v4[4];
      if (auto why = ParseV4(s.substr(start), v4)) return why;
      groups[n++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[n++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    if (digits == 0) return "empty or non-hexadecimal group";
    if (digits > 4) return "group longer than four digits";
    // Checked before the store, so a ninth group never writes past the array.
    if (n == 8) return "more than eight groups";
    groups[n++] = static_cast<uint16_t>(value);
    if (i == s.size()) break;
    if (s[i] != ':') return "unexpected character";
    ++i;
    // One colon is already consumed. A second makes "::", which may end the text as in "1::"; a
    // single one may not.
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return "more than one \"::\"";
      ellipsis = n;
      ++i;
    } else if (i == s.size()) {
      return "trailing single colon";
    }
  }
  if (ellipsis < 0) {
    if (n != 8) return "fewer than eight groups";
  } else {
    // "::" stands for at least one zero group.
    if (n == 8) return "\"::\" with eight groups";
    // For "1::2:3", n is 3 and ellipsis is 1, so tail is 2: groups 1 and 2 move to 6 and 7, and 1
    // to 5 are zeroed. The copy runs backward because source and target can overlap.
    int tail = n - ellipsis;
    std::copy_backward(groups + ellipsis, groups + n, groups + 8);
    std::fill(groups + ellipsis, groups + 8 - tail, uint16_t{0});
  }
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<uint8_t>(groups[g] >> 8);
    out[2 * g + 1] = static_cast<uint8_t>(groups[g]);
  }
  return std::nullopt;
}

// Interface names and numeric indexes; nothing that could be read as another part of an address.
bool ValidZone(std::string_view zone) {
  if (zone.empty() || zone.size() > 64) return false;
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below ' ',
  // as positive ones above 0x7f.
  return std::all_of(zone.begin(), zone.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '%' && c != '/' && c != '[' && c != ']';
  });
}

void AppendV4(std::string& out, const uint8_t* b) {
  // Put together aside and appended once: "255.255.255.255" at the most.
  char text[16];
  char* at = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *at++ = '.';
    // to_chars writes no terminator, so the end pointer is what marks the length.
    at = std::to_chars(at, text + sizeof text, b[i]).ptr;
  }
  out.append(text, at);
}

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

Address Address::FromV4(const std::array<uint8_t, 4>& bytes) {
  Address a;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

Address Address::FromV4(uint32_t value) {
  return FromV4({static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                 static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

Address Address::FromV6(const std::array<uint8_t, 16>& bytes) {
  Address a;
  a.bytes_ = bytes;
  a.family_ = Family::kIPv6;
  return a;
}

Result<Address> Address::Parse(std::string_view text, AddressParseOptions options) {
  std::string_view body = text;
  std::string_view zone;
  // Kept apart from the zone text, so that "fe80::1%" is refused for its empty zone and not taken
  // as having none.
  bool has_zone = false;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    body = text.substr(0, pct);
    zone = text.substr(pct + 1);
    has_zone = true;
  }
  Address a;
  // Only the part before '%' is searched, so a colon inside a zone cannot make an IPv4 address
  // look like IPv6.
  if (body.find(':') == std::string_view::npos) {
    if (auto why = ParseV4(body, a.bytes_.data())) return AddressError(text, *why);
    if (has_zone) return AddressError(text, "IPv4 address with a zone");
    return a;
  }
  a.family_ = Family::kIPv6;
  if (auto why = ParseV6(body, a.bytes_)) return AddressError(text, *why);
  if (has_zone) {
    if (!options.allow_zone) return AddressError(text, "zone not allowed");
    if (!ValidZone(zone)) return AddressError(text, "invalid zone");
    a.zone_ = std::string(zone);
  }
  return a;
}

bool Address::Is4In6() const {
  return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

std::array<uint8_t, 16> Address::As16() const {
  if (Is6()) return bytes_;
  std::array<uint8_t, 16> out{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.begin());
  std::copy_n(bytes_.begin(), 4, out.begin() + 12);
  return out;
}

std::array<uint8_t, 4> Address::As4() const {
  if (Is4()) return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  if (Is4In6()) return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  return {};
}

Address Address::Unmap() const { return Is4In6() ? FromV4(As4()) : *this; }

Address Address::WithoutZone() const {
  Address a = *this;
  a.zone_.clear();
  return a;
}

bool Address::IsUnspecified() const {
  // Held in a local because Bytes() returns a span into the object.
  Address u = Unmap();
  return std::all_of(u.Bytes().begin(), u.Bytes().end(), [](uint8_t b) { return b == 0; });
}

bool Address::IsLoopback() const {
  Address u = Unmap();
  if (u.Is4()) return u.bytes_[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return u.bytes_ == kLoopback6;
}

bool Address::IsPrivate() const {
  Address u = Unmap();
  const auto& b = u.bytes_;
  if (u.Is4()) {
    // The mask keeps the upper four bits of the second byte: 16 to 31 all give 16, while 32 gives
    // 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (b[0] & 0xfe) == 0xfc;
}

bool Address::IsLinkLocal() const {
  Address u = Unmap();
  const auto& b = u.bytes_;
  if (u.Is4()) return b[0] == 169 && b[1] == 254;
  // The mask keeps the top two bits, so fe80 to febf match and fec0 does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool Address::IsMulticast() const {
  Address u = Unmap();
  if (u.Is4()) return (u.bytes_[0] & 0xf0) == 0xe0;
  return u.bytes_[0] == 0xff;
}

std::string Address::ToString() const {
  std::string out;
  if (Is4()) {
    AppendV4(out, bytes_.data());
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, bytes_.data() + 12);
  } else {
    uint16_t groups[8];
    for (int g = 0; g < 8; ++g)
      groups[g] = static_cast<uint16_t>(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
    int best_start = -1;
    int best_len = 1;  // a single zero group is never compressed
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        ++g;
        continue;
      }
      int start = g;
      while (g < 8 && groups[g] == 0) ++g;
      // The strict comparison keeps the earlier run on a tie: in 2001:db8:0:0:1:0:0:1 the run at
      // group 2 wins over the one at group 5.
      if (g - start > best_len) {
        best_start = start;
        best_len = g - start;
      }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (int g = 0; g < 8; ++g) {
      if (g == best_start) {
        out += "::";
        // Stops on the last group of the run; the loop's own increment then steps past it.
        g += best_len - 1;
        continue;
      }
      // The group after the run needs no colon, since "::" already ends in one. With no run the
      // sum is 0, which g > 0 has already ruled out.
      if (g > 0 && g != best_start + best_len) out += ':';
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        int digit = (groups[g] >> shift) & 0xf;
        // Leading zeros are skipped, but the last digit is always written: 0x0db8 gives "db8" and
        // 0 gives "0".
        if (digit != 0 || started || shift == 0) {
          out += kHex[digit];
          started = true;
        }
      }
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

size_t Address::Hash() const {
  size_t h = static_cast<size_t>(family_);
  for (uint8_t b : bytes_) h = h * 1099511628211ull + b;
  if (!zone_.empty()) h ^= std::hash<std::string>{}(zone_) + 0x9e3779b97f4a7c15ull + (h << 6);
  return h;
}

std::strong_ordering operator<=>(const Address& a, const Address& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  // memcmp rather than the array's <=>, which libc++ 16 (the fuzz build) does not have; bytes
  // compare unsigned either way.
  if (int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.zone_ <=> b.zone_;
}

std::ostream& operator<<(std::ostream& os, const Address& address) {
  return os << address.ToString();
}

}  // namespace vantora::netaddr
