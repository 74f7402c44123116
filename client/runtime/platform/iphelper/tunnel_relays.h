// The emulated machine's tunnel relays. An emulated adapter has no kernel link to bind a socket
// to, so whoever plays the tunnel of an interface index (a test responder, an engine double)
// serves a TCP endpoint on 127.0.0.1 and publishes it in <machine root>/net/tunnels.json; a dial
// bound to that index connects there and names its real destination first.
//
// Table: {"relays": [{"index": 7, "port": 40123}]}; the endpoint is always 127.0.0.1, so a row
// can never send a bound dial anywhere but this machine's loopback.
//
// The conversation on a relay connection:
//   dialer -> relay: "<tcp|udp> <IPv4 address>:<port>\n"
//   relay -> dialer: "ok\n", "refused\n" or "unreachable\n"; a relay that stays silent plays a
//                    destination that never answers, and the dial runs into its time limit.
//   after "ok": for tcp the connection's bytes as they are; for udp one datagram after another,
//   each preceded by its length in two bytes (most significant first), in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::tunnel_relay {

enum class Transport { kTcp, kUdp };

struct Destination {
  Transport transport = Transport::kTcp;
  std::string ip;  // dotted IPv4
  int port = 0;

  bool operator==(const Destination&) const = default;
};

// The longest request line, its line feed included.
inline constexpr size_t kMaxRequestLine = 32;
// The longest datagram a udp relay carries.
inline constexpr size_t kMaxDatagram = 65535;

inline constexpr std::string_view kReplyOk = "ok";
inline constexpr std::string_view kReplyRefused = "refused";
inline constexpr std::string_view kReplyUnreachable = "unreachable";

// "tcp 198.18.0.1:443\n".
std::string FormatRequest(const Destination& destination);
// A request line without its line feed; 87 for anything but the form above.
Result<Destination> ParseRequest(std::string_view line);

// Makes 127.0.0.1:`port` the relay of `interface_index`, replacing any earlier one.
Status Publish(const Context& ctx, uint32_t interface_index, int port);
// Removes the relay of `interface_index` while it is still 127.0.0.1:`port`.
Status Withdraw(const Context& ctx, uint32_t interface_index, int port);
// The relay port of `interface_index`, or nothing when none is published.
Result<std::optional<int>> Find(uint32_t interface_index);

}  // namespace vantora::platform::tunnel_relay
