// Socket helpers shared by the Linux halves of the network ports: errno translation, a wait on
// one descriptor that also ends with a context, and an IPv4 connect that lets the caller adjust
// the socket (bind it to a device, say) before it connects.
#pragma once

#include <functional>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::platform::net::linux_socket {

// "<what>: <errno text>" carrying the Winsock code of `err`.
Error SocketError(int err, std::string_view what);

// Waits for `events` on `fd` until the deadline or the end of the context. 0 ready, ETIMEDOUT,
// ECANCELED (context) or an errno.
int WaitFor(const Context& ctx, int fd, short events, RealDeadline deadline);

// A non-blocking socket of `type` (SOCK_STREAM or SOCK_DGRAM) connected to ip:port within
// `timeout` or until `ctx` ends, then switched back to blocking. `prepare` runs on the fresh
// socket before the connect; its error ends the dial.
Result<Socket> DialIPv4(const Context& ctx, int type, std::string_view ip, int port,
                        Duration timeout, const std::function<Status(int fd)>& prepare);
// The same to an IPv6 address (no zone).
Result<Socket> DialIPv6(const Context& ctx, int type, std::string_view ip, int port,
                        Duration timeout);

}  // namespace vantora::platform::net::linux_socket
