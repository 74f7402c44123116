/*
 * Builds a line reader on top of ReadExact, one byte per call, under a single deadline.
 */
#include "client/runtime/platform/net/tcp.h"

#include <string>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform::net {

Result<std::string> ReadLine(const Context& ctx, const Socket& socket, size_t max_bytes,
                             RealDeadline deadline, std::string_view what) {
  std::string line;
  // The "\n" needs room too: with max_bytes 8, seven characters and their end fit.
  while (line.size() < max_bytes) {
    Result<std::string> ch = ReadExact(ctx, socket, 1, deadline);
    if (!ch) return ch.error();
    if ((*ch)[0] == '\n') return line;
    line += *ch;
  }
  return Error::Win(win::kWsaConnectionAborted, std::string(what) + ": line too long");
}

}  // namespace vantora::platform::net
