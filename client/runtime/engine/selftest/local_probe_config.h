// The smallest configuration that turns Xray, sing-box or mihomo into an authenticated HTTP
// proxy on the loopback interface that sends everything straight out, in each core's own
// dialect. Used by the engine self-test; touches no file and no network.
#pragma once

#include <string_view>

#include "client/runtime/engine/core/runner.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

// invalid_engine_config unless 1 <= port <= 65535 and user and password are not empty (checked
// first); engine_unavailable for any id but "xray", "sing-box" and "mihomo". The payload is
// compact JSON with the members of every object in sorted order.
Result<Config> LocalProbeConfig(std::string_view id, int port, std::string_view user,
                                std::string_view password);

}  // namespace vantora::engine
