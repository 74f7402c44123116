/*
 * Opens a TCP connection to the proxy and walks it through the SOCKS5 exchange: greeting, CONNECT
 * request, reply. Each step reads exactly the bytes that the protocol assigns to it, so the socket
 * handed back stands at the first byte from the target. One deadline, shortened by the context's
 * own, is shared by all reads and writes of the handshake. Host names are passed to the proxy
 * unresolved, while address literals are sent in binary form.
 */
#include "client/runtime/probe/socks5.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/netaddr/host_port.h"
#include "client/runtime/probe/errors.h"

namespace vantora::probe {
namespace {

using platform::net::DialTcp4;
using platform::net::ReadExact;
using platform::net::RealDeadline;
using platform::net::SendAll;

// Limits the connect and then, counted afresh, the handshake as a whole.
constexpr auto kSocksTimeout = std::chrono::seconds(5);
// The request carries the name's length in a single byte.
constexpr size_t kMaxNameBytes = 255;

// At most five digits keeps the sum at 99999 or less, so it cannot overflow. Signs, spaces and
// port 0 are refused. `port` is also written for a value out of range, so use it only after true.
bool DecimalPort(std::string_view text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *port = value;
  return value >= 1 && value <= 65535;
}

// The address part of a CONNECT request for `host`.
Result<std::string> AddressBytes(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return std::string("\x01", 1) + std::string(reinterpret_cast<const char*>(&v4), 4);
  }
  std::string bare = host.substr(0, host.find('%'));  // a zone has no place on the wire
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kMapped, sizeof(kMapped)) == 0) {
      return std::string("\x01", 1) +
             std::string(reinterpret_cast<const char*>(v6.s6_addr) + 12, 4);
    }
    return std::string("\x04", 1) + std::string(reinterpret_cast<const char*>(v6.s6_addr), 16);
  }
  if (host.size() > kMaxNameBytes) return Error(kSocks5TargetInvalid);
  // Type 3 is a name preceded by its length, so "abc" is sent as 03 03 61 62 63.
  return std::string("\x03", 1) + static_cast<char>(host.size()) + host;
}

// "host:port" as network addresses are written; the port is checked by the caller.
bool SplitHostPort(std::string_view text, std::string* host, std::string* port) {
  std::optional<netaddr::HostPort> split = netaddr::SplitHostPort(text);
  if (!split) return false;
  *host = std::string(split->host);
  *port = std::string(split->port);
  return true;
}

}  // namespace

Result<Socket> Socks5Dial(const Context& ctx, std::string_view proxy, std::string_view target) {
  std::string proxy_host, proxy_port;
  int proxy_port_number = 0;
  if (!SplitHostPort(proxy, &proxy_host, &proxy_port) ||
      !DecimalPort(proxy_port, &proxy_port_number)) {
    return Error::Win(win::kWsaAddressNotAvailable,
                      "proxy address not valid: " + std::string(proxy));
  }
  Result<Socket> conn = DialTcp4(ctx, proxy_host, proxy_port_number, kSocksTimeout);
  if (!conn) return conn.error();

  // Every read and write below ends as soon as `ctx` does, as if the connection were closed
  // under it.
  RealDeadline deadline = std::chrono::steady_clock::now() + kSocksTimeout;
  if (std::optional<Duration> left = ctx.Remaining()) {
    deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<RealDeadline::duration>(*left));
  }

  // Version 5, one method offered, method 0: no authentication. The proxy must choose exactly
  // that.
  if (Status s = SendAll(ctx, *conn, std::string("\x05\x01\x00", 3), deadline); !s) {
    return s.error();
  }
  Result<std::string> method = ReadExact(ctx, *conn, 2, deadline);
  if (!method || *method != std::string("\x05\x00", 2)) return Error(kSocks5HandshakeFailed);

  std::string host, port_text;
  int port = 0;
  // Checked only after the greeting, so a proxy that fails the handshake is reported ahead of a
  // bad target.
  if (!SplitHostPort(target, &host, &port_text) || host.empty() || !DecimalPort(port_text, &port)) {
    return Error(kSocks5TargetInvalid);
  }
  Result<std::string> address = AddressBytes(host);
  if (!address) return address.error();
  std::string request = std::string("\x05\x01\x00", 3) + *address;
  // The port goes high byte first: 443 is 01 BB.
  request.push_back(static_cast<char>((port >> 8) & 0xff));
  request.push_back(static_cast<char>(port & 0xff));
  if (Status s = SendAll(ctx, *conn, request, deadline); !s) return s.error();

  // Version, reply code, a reserved byte and the type of the bound address, which decides how much
  // follows.
  Result<std::string> reply = ReadExact(ctx, *conn, 4, deadline);
  if (!reply || (*reply)[0] != 0x05 || (*reply)[1] != 0x00 || (*reply)[2] != 0x00) {
    return Error(kSocks5ConnectFailed);
  }
  // Address plus two port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6, and for a name its length byte
  // plus 2, so a length of 11 gives 13.
  size_t rest = 0;
  switch (static_cast<uint8_t>((*reply)[3])) {
    case 0x01:
      rest = 6;
      break;
    case 0x04:
      rest = 18;
      break;
    case 0x03: {
      Result<std::string> len = ReadExact(ctx, *conn, 1, deadline);
      if (!len) return len.error();
      rest = static_cast<uint8_t>((*len)[0]) + 2;
      break;
    }
    default:
      return Error(kSocks5ReplyInvalid);
  }
  // The bound address is not used, but it must be consumed or the caller would read it as the
  // target's first bytes.
  if (Result<std::string> bound = ReadExact(ctx, *conn, rest, deadline); !bound) {
    return bound.error();
  }
  // Catches a context that ended after the last read had succeeded.
  if (ctx.Done()) return Error(kSocks5ConnectCancelled);
  return std::move(*conn);
}

}  // namespace vantora::probe
