// The ten session methods of the control pipe over the one VuruVPN: which methods they are, the
// deadline of each, how their parameters are read, and the reply fields each fills. The control
// server adds the envelope (schema, id, host epoch) and writes the reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/vuru/session/vuru_vpn.h"

namespace vantora::vuru {

// The reply fields a session method fills; empty texts are left out of the reply.
struct SessionReply {
  bool ok = false;
  std::string error;
  std::string error_code;
  std::string error_message;
  std::string state;
  std::string session_id;
  std::optional<std::string> connected_since;  // RFC 3339
  std::string diagnostic;                      // a JSON object, or empty
};

// The method's own deadline, from the method table: 120 s for the reports, 100 s for connect and
// stop, 55 s otherwise (kDefaultSessionDeadline, also for a name outside the table).
inline constexpr std::chrono::seconds kDefaultSessionDeadline{55};
Duration SessionMethodDeadline(std::string_view method);

// Runs `method` (one of the ten) with `params` as the request carried them (the member's raw
// JSON text; empty when the request had none) under the method's deadline laid over `ctx`.
// `pipe_handle` is the connection the request came in on (0: none); the reports are made as its
// client.
SessionReply DispatchVuruVPN(const Context& ctx, VuruVPN& vpn, std::string_view method,
                             std::string_view params, uintptr_t pipe_handle = 0);

}  // namespace vantora::vuru
