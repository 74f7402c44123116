#include "client/runtime/engine/xraytun/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace vantora::engine {

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos ||
      text.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string copy(text);
  IpAddress address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.is_v6 = true;
    return address;
  }
  return std::nullopt;
}

namespace {

std::string V4Text(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

std::string IpAddressText(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.is_v6) return V4Text(b.data());
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b.data(), kMappedPrefix, 12) == 0) return "::ffff:" + V4Text(b.data() + 12);

  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  // The longest run of two or more zero groups is shortened to "::" (the first on a tie).
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (groups[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  }
  return out;
}

std::optional<IpPrefix> ParseIpPrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = ParseIpAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  const std::string_view bits_text = text.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (address->is_v6 ? 128 : 32)) return std::nullopt;
  return IpPrefix{*address, bits};
}

std::string IpPrefixText(const IpPrefix& prefix) {
  return IpAddressText(prefix.address) + "/" + std::to_string(prefix.bits);
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t host_from = 0;  // where stray '[' may not appear
  size_t port_from = 0;  // where stray ']' may not appear
  if (text[0] == '[') {
    const size_t end = text.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != colon) return std::nullopt;  // "]" must be followed by the last colon
    host = text.substr(1, end - 1);
    host_from = 1;
    port_from = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (text.find('[', host_from) != std::string_view::npos) return std::nullopt;
  if (text.find(']', port_from) != std::string_view::npos) return std::nullopt;
  return HostPort{host, text.substr(colon + 1)};
}

}  // namespace vantora::engine
