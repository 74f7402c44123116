/*
 * Makes and uses IPv4 datagram sockets and TCP listeners directly on the Linux socket calls, and
 * hands the connected dials to the shared dialer. Bound creates the non-blocking socket behind
 * both BindUdp4 and ListenTcp4, and Address4 vets ip and port for it and for SendTo. As the
 * sockets do not block, ReceiveFrom waits for readiness before it reads, while SendTo fails at
 * once when the send buffer is full. Nothing is kept between calls.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/net/socket_linux.h"
#include "client/runtime/platform/net/udp.h"

namespace vantora::platform::net {
namespace {

using linux_socket::SocketError;

Result<sockaddr_in> Address4(std::string_view ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The cast wraps a port out of range (65616 becomes 80), but the check below refuses it before
  // the address can be returned.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 ||
      ::inet_pton(AF_INET, std::string(ip).c_str(), &addr.sin_addr) != 1) {
    return Error::Win(win::kWsaAddressNotAvailable, "address not valid: " + std::string(ip));
  }
  return addr;
}

Peer PeerFrom(const sockaddr_in& addr) {
  std::array<uint8_t, 4> bytes;
  std::memcpy(bytes.data(), &addr.sin_addr.s_addr, 4);
  return {netaddr::Address::FromV4(bytes), static_cast<int>(ntohs(addr.sin_port))};
}

Result<Socket> Bound(int type, std::string_view ip, int port) {
  Result<sockaddr_in> addr = Address4(ip, port);
  if (!addr) return addr.error();
  Socket s(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return SocketError(errno, "socket");
  // Never SO_REUSEPORT, and SO_REUSEADDR for TCP alone: on Linux it lets a listener bind over
  // connections of an earlier one still in TIME_WAIT, yet never beside another socket that
  // listens on the address (or the wildcard address) and port. For UDP it would share the port.
  if (type == SOCK_STREAM) {
    // Set before bind, because bind is the call that consults it.
    const int one = 1;
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      return SocketError(errno, "setsockopt");
    }
  }
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return SocketError(errno, "bind");
  }
  return s;
}

}  // namespace

Result<Socket> BindUdp4(std::string_view ip, int port) { return Bound(SOCK_DGRAM, ip, port); }

// After a bind to port 0 this tells which port the system picked.
Result<int> LocalPort(const Socket& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return SocketError(errno, "getsockname");
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<Datagram> ReceiveFrom(const Context& ctx, const Socket& socket, std::span<char> buffer) {
  for (;;) {
    // No deadline of its own: the wait ends with a datagram, an error or the context, which shows
    // as ECANCELED.
    const int w = linux_socket::WaitFor(ctx, socket.fd(), POLLIN, RealDeadline::max());
    if (w == ECANCELED) return *ctx.Err();
    if (w != 0) return SocketError(w, "receive");
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    iovec io{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = len;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(socket.fd(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      // Readiness is only a hint: another reader may have taken the datagram, or the kernel
      // dropped it for a bad checksum. So EAGAIN goes back to waiting.
      if (errno == EINTR || errno == EAGAIN) continue;
      return SocketError(errno, "receive");
    }
    Datagram d;
    // Zero is an empty datagram, not the end of a stream. A datagram of 1500 bytes read into a
    // buffer of 1000 gives size 1000 and truncated.
    d.size = static_cast<size_t>(n);
    d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    d.from = PeerFrom(from);
    return d;
  }
}

Status SendTo(const Socket& socket, std::string_view data, const Peer& to) {
  if (!to.address.Is4()) return Error::Win(win::kWsaAddressNotAvailable, "send: not IPv4");
  Result<sockaddr_in> addr = Address4(to.address.ToString(), to.port);
  if (!addr) return addr.error();
  if (::sendto(socket.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) < 0) {
    return SocketError(errno, "send");
  }
  return OkStatus();
}

Result<Socket> DialUdp4(const Context& ctx, std::string_view ip, int port, Duration timeout) {
  return linux_socket::DialIPv4(ctx, SOCK_DGRAM, ip, port, timeout, nullptr);
}

Result<Socket> DialUdp6(const Context& ctx, std::string_view ip, int port, Duration timeout) {
  return linux_socket::DialIPv6(ctx, SOCK_DGRAM, ip, port, timeout);
}

Result<Listener> ListenTcp4(std::string_view ip, int port, int backlog) {
  Result<Socket> s = Bound(SOCK_STREAM, ip, port);
  if (!s) return s.error();
  if (::listen(s->fd(), backlog) != 0) return SocketError(errno, "listen");
  // Read back before the socket is moved away, so that a Listener asked for port 0 carries the
  // real port.
  Result<int> bound = LocalPort(*s);
  if (!bound) return bound.error();
  return Listener{std::move(*s), *bound};
}

Result<Peer> PeerOf(const Socket& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return SocketError(errno, "getpeername");
  }
  // A longer IPv6 address is cut to fit addr, but the family comes first and survives, so this
  // test holds for it too.
  if (addr.sin_family != AF_INET) return Error::Win(win::kWsaAddressNotAvailable, "peer: not IPv4");
  return PeerFrom(addr);
}

}  // namespace vantora::platform::net
