// The client side of one control exchange: open the pipe once, write the request with the
// token, read one reply, all within a time limit.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/pipe/pipe_client.h"

namespace vantora::host {

// Which pipe to open and what its server must be; nothing is written to a server that fails
// the check.
struct PipeTarget {
  std::string name;  // empty: the control pipe
  platform::PipeServerCheck server;
};

// One exchange. An empty token or a timeout of zero or less is "unauthorized" without touching
// the pipe. The open is tried once, at once (no waiting for an instance); its error is returned
// as it is. The timeout covers writing the request and reading the reply; when it runs out the
// pipe is closed and the error is "context deadline exceeded". The request's token member is
// replaced by `token`.
Result<Response> PipeCall(const PipeTarget& target, std::string_view token, Request request,
                          Duration timeout);
// The same under `parent`, whose clock runs the timeout (a single-threaded client passes a
// context of Clock::SingleThreaded() and the exchange starts no thread).
Result<Response> PipeCall(const Context& parent, const PipeTarget& target, std::string_view token,
                          Request request, Duration timeout);

}  // namespace vantora::host
