// `vantora-core --request <method>`: the one-shot client the user interface starts for each
// request. It checks the method, reads its parameters by the method's rule, relays the request
// to the host over the control pipe within the method's budget, prints one reply line and sets
// the exit code.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/controlpipe/method_table.h"
#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::core {

// How the client reads its standard input for a method (controlpipe/method_table.h).
using InputRule = controlpipe::InputRule;

struct MethodRule {
  InputRule input;
  std::chrono::seconds budget;  // zero for local methods
};

// The rule of one of the control pipe's methods, or nothing for any other name (case-sensitive).
std::optional<MethodRule> RequestMethodRule(std::string_view method);

// The reply printed when the pipe call failed: "ipc_timeout" when the budget ran out,
// "ipc_not_authorized" for the transport's "unauthorized", else "ipc_transport_failed", each
// with its Russian message.
host::Response requestTransportFailure(const Error& transport_error);

// Serves a method that is answered without the host (the local profile methods) and returns
// the exit code. They need the profile library, which the program loads only when asked, so the
// caller says how to reach them.
using LocalRequestFn = std::function<int(std::string_view method, platform::StreamHandle in_fd,
                                         platform::StreamHandle out_fd)>;

// Runs the whole exchange and returns the exit code: 0 for a printed reply with ok true; 1 for
// ok false, a transport failure, a rejected document or an unreadable token file; 2 for a
// method outside the table or a token path that is not absolute. A local method goes to `local`
// before anything is read. Reads the environment (VANTORA_HOST_TOKEN_FILE, VANTORA_HOST_EPOCH,
// VANTORA_PROXY_OPERATION_ID), standard input `in_fd` and writes the line to `out_fd`.
int runRequest(std::string_view method, platform::StreamHandle in_fd, platform::StreamHandle out_fd,
               const LocalRequestFn& local);

// Prints `reply` as one line and returns the exit code: 0 when it is ok, else 1; a reply that
// cannot be encoded is printed as a broken exchange.
int PrintRequestReply(platform::StreamHandle out_fd, const host::Response& reply);

}  // namespace vantora::core
