/*
 * Dials, listens, accepts and moves bytes over Linux sockets, with every wait going through
 * WaitFor so that it ends with the deadline or the context. A dial runs from DialIP through
 * SocketAddress to Connect, and the TCP dials then pass the result to NoDelay. Reads and writes
 * wait for readiness, make one non-blocking call and go round again if it gave nothing; ReadExact
 * is built on ReadSome. WaitFor answers with errno values, where ECANCELED means the caller should
 * return the context's own error and others go through SocketError.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "client/runtime/internal/context/handle_wait.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/net/socket_linux.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::platform::net {
namespace linux_socket {

Error SocketError(int err, std::string_view what) {
  return Error::Win(win::SocketCodeFromErrno(err), std::string(what) + ": " + std::strerror(err));
}

int WaitFor(const Context& ctx, int fd, short events, RealDeadline deadline) {
  // One event is waited for: POLLOUT wins if it is set, and anything else counts as a wait for
  // reading.
  const HandleWaitItem item{fd, (events & POLLOUT) != 0 ? HandleEvent::kWritable
                                                        : HandleEvent::kReadable};
  Result<HandleWaitEnd> end = WaitForHandles(
      ctx, std::span(&item, 1),
      deadline == RealDeadline::max() ? std::nullopt : std::optional<RealTime>(deadline));
  if (!end) return EINVAL;
  switch (end->kind) {
    case HandleWaitEnd::Kind::kReady:
      return 0;
    case HandleWaitEnd::Kind::kContext:
      return ECANCELED;
    case HandleWaitEnd::Kind::kDeadline:
      return ETIMEDOUT;
  }
  return EINVAL;
}

namespace {

// Connects a fresh socket of `family` and `type` to `addr` (see DialIPv4).
Result<Socket> Connect(const Context& ctx, int family, int type, const sockaddr* addr,
                       socklen_t length, Duration timeout,
                       const std::function<Status(int fd)>& prepare) {
  // Non-blocking from the start, so that connect returns at once with EINPROGRESS and the wait
  // below can be bounded by the timeout and the context.
  Socket s(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return SocketError(errno, "socket");
  if (prepare) {
    if (Status st = prepare(s.fd()); !st) return st.error();
  }
  if (::connect(s.fd(), addr, length) != 0) {
    if (errno != EINPROGRESS) return SocketError(errno, "connect");
    // The clock starts after `prepare` and the connect call, so time spent in `prepare` does not
    // count against the timeout.
    RealDeadline deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    int w = WaitFor(ctx, s.fd(), POLLOUT, deadline);
    if (w == ECANCELED) return *ctx.Err();
    if (w != 0) return SocketError(w, "connect");
    // A socket turns writable when its connect fails as well as when it succeeds; SO_ERROR tells
    // the two apart, for example ECONNREFUSED from a closed port.
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return SocketError(err, "connect");
  }
  int flags = ::fcntl(s.fd(), F_GETFL);
  ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

// The socket address of `ip` (of `family`) and `port`, or nothing when they are not valid.
std::optional<std::pair<sockaddr_storage, socklen_t>> SocketAddress(int family,
                                                                    std::string_view ip,
                                                                    int port) {
  // Port 0 is refused here, while ListenLoopback accepts it as a request for a free port.
  if (port < 1 || port > 65535) return std::nullopt;
  sockaddr_storage storage{};
  // inet_pton needs a terminated string, which a string_view does not promise. It takes numeric
  // addresses and looks up no names, so "localhost" is not valid.
  const std::string text(ip);
  if (family == AF_INET) {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, text.c_str(), &addr->sin_addr) != 1) return std::nullopt;
    return std::pair{storage, socklen_t{sizeof(sockaddr_in)}};
  }
  auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
  addr->sin6_family = AF_INET6;
  addr->sin6_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET6, text.c_str(), &addr->sin6_addr) != 1) return std::nullopt;
  return std::pair{storage, socklen_t{sizeof(sockaddr_in6)}};
}

Result<Socket> DialIP(const Context& ctx, int family, int type, std::string_view ip, int port,
                      Duration timeout, const std::function<Status(int fd)>& prepare) {
  // A context that has already ended stops the dial before a socket is made or `prepare` runs.
  if (auto err = ctx.Err()) return *err;
  const auto address = SocketAddress(family, ip, port);
  if (!address) {
    return Error::Win(win::kWsaAddressNotAvailable, "address not valid: " + std::string(ip));
  }
  return Connect(ctx, family, type, reinterpret_cast<const sockaddr*>(&address->first),
                 address->second, timeout, prepare);
}

}  // namespace

Result<Socket> DialIPv4(const Context& ctx, int type, std::string_view ip, int port,
                        Duration timeout, const std::function<Status(int fd)>& prepare) {
  return DialIP(ctx, AF_INET, type, ip, port, timeout, prepare);
}

Result<Socket> DialIPv6(const Context& ctx, int type, std::string_view ip, int port,
                        Duration timeout) {
  return DialIP(ctx, AF_INET6, type, ip, port, timeout, nullptr);
}

}  // namespace linux_socket

using linux_socket::SocketError;
using linux_socket::WaitFor;

namespace {

// Turns off Nagle's algorithm, so small writes go out without waiting for the peer to acknowledge
// earlier ones. A failed dial passes through with its error unchanged.
Result<Socket> NoDelay(Result<Socket> s) {
  if (!s) return s.error();
  int one = 1;
  ::setsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return s;
}

}  // namespace

Result<Socket> DialTcp4(const Context& ctx, std::string_view ip, int port, Duration timeout) {
  return NoDelay(linux_socket::DialIPv4(ctx, SOCK_STREAM, ip, port, timeout, nullptr));
}

Result<Socket> DialTcp6(const Context& ctx, std::string_view ip, int port, Duration timeout) {
  return NoDelay(linux_socket::DialIPv6(ctx, SOCK_STREAM, ip, port, timeout));
}

Status SendAll(const Context& ctx, const Socket& socket, std::string_view data,
               RealDeadline deadline) {
  const int fd = socket.fd();
  // Empty data succeeds without looking at the context or the deadline. The deadline is a fixed
  // point in time, so further rounds do not extend it.
  while (!data.empty()) {
    int w = WaitFor(ctx, fd, POLLOUT, deadline);
    if (w == ECANCELED) return *ctx.Err();
    if (w != 0) return SocketError(w, "write");
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process. MSG_DONTWAIT matters because dialed sockets are blocking: a full
    // send buffer must lead back to WaitFor.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SocketError(errno, "write");
    }
    // A send may take part of the data: if 3 of 5 bytes went out, the next round sends the last 2.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Result<size_t> ReadSome(const Context& ctx, const Socket& socket, std::span<char> out,
                        RealDeadline deadline) {
  for (;;) {
    int w = WaitFor(ctx, socket.fd(), POLLIN, deadline);
    if (w == ECANCELED) return *ctx.Err();
    if (w != 0) return SocketError(w, "read");
    // An empty `out` would also give 0 and look like a closed peer, so callers pass room for at
    // least one byte, as ReadExact does.
    ssize_t r = ::recv(socket.fd(), out.data(), out.size(), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SocketError(errno, "read");
    }
    return static_cast<size_t>(r);
  }
}

Result<std::string> ReadExact(const Context& ctx, const Socket& socket, size_t n,
                              RealDeadline deadline) {
  std::string out(n, '\0');
  size_t got = 0;
  // With n 0 this returns an empty string without waiting. On an error or an early close, the
  // bytes already read are dropped with `out`, so the stream cannot be resumed from the same
  // place.
  while (got < n) {
    Result<size_t> r = ReadSome(ctx, socket, std::span<char>(out.data() + got, n - got), deadline);
    if (!r) return r.error();
    if (*r == 0) return Error::Win(win::kWsaConnectionReset, "read: connection closed by the peer");
    got += *r;
  }
  return out;
}

Result<Listener> ListenLoopback(int port, int backlog) {
  if (port < 0 || port > 65535) return Error::Win(win::kWsaAddressNotAvailable, "port not valid");
  Listener l;
  // Non-blocking, so that accept4 cannot hang when a connection vanishes between the wait and the
  // call.
  l.socket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l.socket.valid()) return SocketError(errno, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(l.socket.fd(), backlog) != 0) {
    return SocketError(errno, "listen");
  }
  socklen_t len = sizeof(addr);
  // Reads the address back because a bind to port 0 leaves the choice to the kernel; `addr` still
  // holds 0 until then.
  if (::getsockname(l.socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return SocketError(errno, "listen");
  }
  l.port = static_cast<int>(ntohs(addr.sin_port));
  return l;
}

Result<Socket> Accept(const Context& ctx, const Listener& listener) {
  for (;;) {
    int w = WaitFor(ctx, listener.socket.fd(), POLLIN, RealDeadline::max());
    if (w == ECANCELED) return *ctx.Err();
    if (w != 0) return SocketError(w, "accept");
    // Accepted sockets stay non-blocking, unlike dialed ones; the send and read functions here
    // work with both.
    Socket conn(::accept4(listener.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.valid()) return conn;
    // A connection that went away before it was taken, or a spurious wake: wait again.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    return SocketError(errno, "accept");
  }
}

Result<int> FreePort() {
  Result<Listener> l = ListenLoopback(0, 1);
  if (!l) return l.error();
  // The listener closes on return, so nothing reserves the port: another process may take it
  // before the caller binds it.
  return l->port;
}

}  // namespace vantora::platform::net
