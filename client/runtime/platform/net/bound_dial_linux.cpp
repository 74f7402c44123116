/*
 * Opens sockets tied to one network link and moves single datagrams over them. The dial turns the
 * link's index into a device name and gives DialIPv4 a callback that binds the descriptor to it.
 * Sending and receiving share one pattern: wait for readiness under the context and deadline, then
 * make a non-blocking call, and wait again if it could not proceed.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/net/bound_dial_halves.h"
#include "client/runtime/platform/net/socket_linux.h"

namespace vantora::platform::net::bound_internal {

using linux_socket::SocketError;
using linux_socket::WaitFor;

Result<Socket> DialKernelLink(const Context& ctx, uint32_t interface_index, std::string_view ip,
                              int port, Duration timeout, bool udp) {
  char name[IF_NAMESIZE] = {};
  if (interface_index == 0 || ::if_indextoname(interface_index, name) == nullptr) {
    return Error::Win(win::kWsaNetworkUnreachable,
                      "no network link with index " + std::to_string(interface_index));
  }
  // Bound to the device, the route lookup only considers that link: with no route through it
  // the destination is taken to be on the link, never reached through another one.
  auto bind_to_link = [&](int fd) -> Status {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, std::strlen(name)) != 0) {
      return SocketError(errno, "bind to link " + std::string(name));
    }
    return OkStatus();
  };
  Result<Socket> s =
      linux_socket::DialIPv4(ctx, udp ? SOCK_DGRAM : SOCK_STREAM, ip, port, timeout, bind_to_link);
  if (!s || udp) return s;
  // The result is ignored because the connection works without this option; small writes may only
  // be delayed.
  int one = 1;
  ::setsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return s;
}

Status SendKernelDatagram(const Context& ctx, const Socket& socket, std::string_view datagram,
                          RealDeadline deadline) {
  for (;;) {
    int w = WaitFor(ctx, socket.fd(), POLLOUT, deadline);
    if (w == ECANCELED) return *ctx.Err();
    if (w != 0) return SocketError(w, "write");
    // MSG_DONTWAIT keeps the wait in WaitFor, where cancellation and the deadline apply, even if
    // readiness has passed by now.
    ssize_t n = ::send(socket.fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return OkStatus();
    if (errno != EINTR && errno != EAGAIN) return SocketError(errno, "write");
  }
}

Result<std::string> ReceiveKernelDatagram(const Context& ctx, const Socket& socket,
                                          RealDeadline deadline) {
  // Larger than the biggest IPv4 UDP payload (65507 bytes), so recv cannot cut a datagram short.
  std::string out(65536, '\0');
  for (;;) {
    int w = WaitFor(ctx, socket.fd(), POLLIN, deadline);
    if (w == ECANCELED) return *ctx.Err();
    if (w != 0) return SocketError(w, "read");
    ssize_t n = ::recv(socket.fd(), out.data(), out.size(), MSG_DONTWAIT);
    // Zero is an empty datagram, not an end of stream, and gives an empty string.
    if (n >= 0) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    if (errno != EINTR && errno != EAGAIN) return SocketError(errno, "read");
  }
}

}  // namespace vantora::platform::net::bound_internal
