// The datagram port: a UDP socket bound to a loopback address, datagrams received with their
// sender (waits end at the context's end) and sent to one, a connected UDP dial for a client;
// and the peer of an accepted TCP connection. Binds never share the port: without address reuse
// a bind fails while any other socket holds the address (or the wildcard address) and port, and
// no other socket can bind it afterwards. Failures carry the Windows socket codes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::platform::net {

// An IPv4 address and port of the other end.
struct Peer {
  netaddr::Address address;
  int port = 0;
};

// A UDP socket on `ip`:`port` (IPv4; port 0: one the system picks) that no other socket shares.
Result<Socket> BindUdp4(std::string_view ip, int port);
// The port a socket is bound to.
Result<int> LocalPort(const Socket& socket);

struct Datagram {
  size_t size = 0;         // bytes placed in the buffer
  bool truncated = false;  // the datagram was longer than the buffer (the rest is lost)
  Peer from;
};

// Waits for one datagram until `ctx` ends (then its error).
Result<Datagram> ReceiveFrom(const Context& ctx, const Socket& socket, std::span<char> buffer);
// Sends one datagram without waiting.
Status SendTo(const Socket& socket, std::string_view data, const Peer& to);

// A UDP socket connected to ip:port (IPv4): SendAll sends one datagram, ReadSome reads one.
Result<Socket> DialUdp4(const Context& ctx, std::string_view ip, int port, Duration timeout);
// The same to an IPv6 address ("::1", without a zone).
Result<Socket> DialUdp6(const Context& ctx, std::string_view ip, int port, Duration timeout);

// Listens on `ip`:`port` (IPv4) without sharing the port.
Result<Listener> ListenTcp4(std::string_view ip, int port, int backlog = 64);
// The other end of a connected TCP socket.
Result<Peer> PeerOf(const Socket& socket);

}  // namespace vantora::platform::net
