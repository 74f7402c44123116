// Which process owns the socket behind a connection the engine logged: the machine's TCP and
// UDP owner tables read through the socket owner port, matched against the endpoints of an
// access-log event (which the engine may have masked by half), and a short process name for a
// pid. Best effort by design: every answer says how it was reached, so the support report never
// claims more than the tables show.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/net/socket_owners.h"

namespace vantora::vuru {

inline constexpr std::string_view kRoutingSocketTableUnavailable =
    "routing_socket_table_unavailable";
inline constexpr std::string_view kRoutingSocketTableInvalid = "routing_socket_table_invalid";

// Attributions.
inline constexpr std::string_view kSocketTableUnavailable = "socket_table_unavailable";
inline constexpr std::string_view kSourceUnavailable = "source_unavailable";
inline constexpr std::string_view kAmbiguousSocketOwners = "ambiguous_socket_owners";
inline constexpr std::string_view kSocketNotFound = "socket_not_found";
inline constexpr std::string_view kUdpLocalBindingSnapshot = "udp_local_binding_snapshot";
inline constexpr std::string_view kTcpSocketSnapshot = "tcp_socket_snapshot";

// One socket with its owner; listening and ownerless rows are never kept.
struct VuruSocketOwner {
  std::string network;        // "tcp" or "udp"
  std::string local_address;  // IPv4 dotted or IPv6 text
  uint16_t local_port = 0;
  std::string remote;  // TCP: "address:port", the address in brackets when it holds ':'
  uint32_t pid = 0;
};

struct RouteEndpoint {
  std::string host;  // without brackets
  uint16_t port = 0;
  bool valid = false;  // the port read and is not 0
};

// "tcp:10.0.0.2:853" -> 10.0.0.2, 853; "[fe80::1]:443" -> fe80::1, 443.
RouteEndpoint splitRouteEndpoint(std::string_view text);

// One table in the socket owner port's layout: "tcp" or "udp", IPv4 or IPv6.
Result<std::vector<VuruSocketOwner>> decodeVuruRoutingSockets(std::span<const uint8_t> table,
                                                              std::string_view network, bool ipv6);

// Reads one owner table as GetExtendedTcpTable / GetExtendedUdpTable do.
using SocketTableReader =
    std::function<uint32_t(platform::net::SocketTable, std::span<uint8_t>, uint32_t&)>;

// The four tables (TCP IPv4, TCP IPv6, UDP IPv4, UDP IPv6) decoded, in that order: each asked
// for its size first, grown at most twice within 2 MiB.
Result<std::vector<VuruSocketOwner>> vuruRoutingSocketOwners(
    const SocketTableReader& read = platform::net::GetSocketOwnerTable);

struct VuruSocketMatch {
  uint32_t pid = 0;
  std::string attribution;
};

// The owner of the socket an event used; `read_error` is the owner read's failure, if any.
VuruSocketMatch vuruMatchSocketOwner(const std::vector<VuruSocketOwner>& owners,
                                     const std::optional<Error>& read_error,
                                     std::string_view network, std::string_view source,
                                     std::string_view destination);

// Whether the engine's masked address text (exact, a CIDR prefix, or dotted with "*" parts)
// stands for `address`.
bool vuruMaskedAddressMatches(std::string_view masked, std::string_view address);

// The program's file name of `pid`, without control characters, at most 128 bytes; empty when
// it cannot be read.
std::string vuruRoutingProcessName(uint32_t pid);

}  // namespace vantora::vuru
