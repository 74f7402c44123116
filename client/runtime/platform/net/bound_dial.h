// The bound-dial port: IPv4 connections that leave only through one network adapter, named by
// its interface index, whatever the routing table says (a probe that must prove a tunnel, not
// the uplink beside it). TCP streams and UDP datagrams.
//
// With the kernel backend of the IP helper (net/backend.json {"backend": "netns"}) the socket is
// bound to the kernel link of that index. On the emulated machine (the default) an adapter has no
// kernel link: the dial goes to the loopback relay published for the index in net/tunnels.json
// (platform/iphelper/tunnel_relays.h), which carries it to its destination. No link or relay for
// the index fails like an unreachable network (10051).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::platform::net {

// A TCP connection to ip:port (dotted IPv4) through the adapter `interface_index`, made within
// `timeout` or until `ctx` ends. Refused and timed-out connects carry 10061 and 10060.
Result<Socket> DialTcp4BoundToInterface(const Context& ctx, uint32_t interface_index,
                                        std::string_view ip, int port, Duration timeout);

// A UDP association with one peer through one adapter.
class BoundDatagramSocket {
 public:
  // Sends one datagram (at most 65535 bytes).
  Status Send(const Context& ctx, std::string_view datagram, RealDeadline deadline) const;
  // The next datagram from the peer, waiting until `deadline` or the end of `ctx`.
  Result<std::string> Receive(const Context& ctx, RealDeadline deadline) const;

 private:
  friend Result<BoundDatagramSocket> DialUdp4BoundToInterface(const Context&, uint32_t,
                                                              std::string_view, int, Duration);
  BoundDatagramSocket(Socket socket, bool relayed)
      : socket_(std::move(socket)), relayed_(relayed) {}

  Socket socket_;
  bool relayed_ = false;  // datagrams travel framed over a relay stream
};

// A UDP socket whose datagrams go to ip:port through the adapter `interface_index`; `timeout`
// bounds the relay's answer on the emulated machine.
Result<BoundDatagramSocket> DialUdp4BoundToInterface(const Context& ctx, uint32_t interface_index,
                                                     std::string_view ip, int port,
                                                     Duration timeout);

}  // namespace vantora::platform::net
