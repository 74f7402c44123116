// The TCP port: an IPv4 (or IPv6) dial bounded by a time limit and a context, sends and reads that end at
// a deadline or with the context, and a listener on the loopback address. Sockets are the
// platform's owned handle. Failures carry the Windows socket codes (10061 refused, 10060 timed
// out, 10054 reset …) on every platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::platform::net {

using Socket = platform::FileHandle;

using RealDeadline = std::chrono::steady_clock::time_point;

// Connects to an IPv4 address ("127.0.0.1") and port within `timeout` or until `ctx` ends. The
// error of a refused or timed-out connect carries the system's code (10061, 10060 …); an ended
// context gives its error.
Result<Socket> DialTcp4(const Context& ctx, std::string_view ip, int port, Duration timeout);
// The same to an IPv6 address ("::1", without a zone).
Result<Socket> DialTcp6(const Context& ctx, std::string_view ip, int port, Duration timeout);

// Sends all bytes, or reads exactly `n`, before `deadline` (real time) and while `ctx` runs.
Status SendAll(const Context& ctx, const Socket& socket, std::string_view data,
               RealDeadline deadline);
Result<std::string> ReadExact(const Context& ctx, const Socket& socket, size_t n,
                              RealDeadline deadline);
// Reads one line up to its "\n" (not returned), byte by byte so nothing after it is consumed;
// a line of `max_bytes` without its end gives a connection-aborted error "<what>: line too long".
Result<std::string> ReadLine(const Context& ctx, const Socket& socket, size_t max_bytes,
                             RealDeadline deadline, std::string_view what);
// Reads what has arrived (at least one byte) into `out`, waiting until `deadline` or the end of
// `ctx`; 0 when the peer closed its side.
Result<size_t> ReadSome(const Context& ctx, const Socket& socket, std::span<char> out,
                        RealDeadline deadline);

// A listening socket on 127.0.0.1 and the port it got.
struct Listener {
  Socket socket;
  int port = 0;
};

// Listens on 127.0.0.1:`port` (0: a free port the system picks).
Result<Listener> ListenLoopback(int port = 0, int backlog = 16);
// Waits for the next connection until `ctx` ends (then its error).
Result<Socket> Accept(const Context& ctx, const Listener& listener);

// A loopback port that was free a moment ago: a listener on 127.0.0.1:0, closed again.
Result<int> FreePort();

}  // namespace vantora::platform::net
