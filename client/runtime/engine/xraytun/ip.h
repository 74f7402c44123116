// Address, prefix and host:port parsing for the TUN configuration, with canonical texts
// (dotted quads, RFC 5952 for IPv6).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantora::engine {

struct IpAddress {
  bool is_v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
};

// An IPv4 dotted quad (no leading zeros) or an IPv6 address; zones are refused.
std::optional<IpAddress> ParseIpAddress(std::string_view text);
std::string IpAddressText(const IpAddress& address);

struct IpPrefix {
  IpAddress address;  // host bits are kept as written
  int bits = 0;
};

// "address/bits" with decimal bits and no leading zeros.
std::optional<IpPrefix> ParseIpPrefix(std::string_view text);
std::string IpPrefixText(const IpPrefix& prefix);

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// "host:port" or "[host]:port"; the port is not checked. Fails on a missing port, on more than
// one colon outside brackets and on stray brackets.
std::optional<HostPort> SplitHostPort(std::string_view text);

}  // namespace vantora::engine
