// Small TCP helpers for the probes: an owned socket, an IPv4 dial bounded by a time limit and a
// context, and I/O that polls the socket together with the context's wake descriptor.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/filesec/file_handle.h"

namespace vantora::probe {

// An owned socket: the platform's one owned-descriptor type.
using Socket = platform::FileHandle;

using RealDeadline = std::chrono::steady_clock::time_point;

// Connects to an IPv4 address ("127.0.0.1") and port within `timeout` or until `ctx` ends. The
// error of a refused or timed-out connect carries the system's code (10061, 10060 …); an ended
// context gives its error.
Result<Socket> DialTcp4(const Context& ctx, std::string_view ip, int port, Duration timeout);

// Sends all bytes, or reads exactly `n`, before `deadline` (real time) and while `ctx` runs.
Status SendAll(const Context& ctx, int fd, std::string_view data, RealDeadline deadline);
Result<std::string> ReadExact(const Context& ctx, int fd, size_t n, RealDeadline deadline);

// A loopback port that was free a moment ago: a listener on 127.0.0.1:0, closed again.
Result<int> FreePort();

}  // namespace vantora::probe
