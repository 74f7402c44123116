// A minimal SOCKS5 client (RFC 1928): CONNECT without authentication, through a loopback proxy.
#pragma once

#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::probe {

using Socket = platform::net::Socket;

// Opens a connection to `target` ("host:port", a bracketed IPv6 host allowed) through the SOCKS5
// proxy at `proxy` ("127.0.0.1:<port>"). Connect and handshake are bounded by 5 s and by `ctx`.
// The returned socket carries the target's bytes; the caller owns it.
// Errors: the connect failure unchanged; socks5_handshake_failed, socks5_target_invalid,
// socks5_connect_failed, socks5_reply_invalid, socks5_connect_cancelled; write failures and
// failures reading the bound address unchanged.
Result<Socket> Socks5Dial(const Context& ctx, std::string_view proxy, std::string_view target);

}  // namespace vantora::probe
