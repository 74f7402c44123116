// The last step before the gate: what a generated configuration carries on from the
// subscription that the gate would refuse for no reason of safety is made acceptable. Top-level
// members the gate does not take (a profile's policy, stats or version, say) are dropped, and an
// observatory that probes no connectivity-check endpoint is pointed at the primary one. What the
// gate refuses for the user's safety (control APIs, reverse proxies, listeners, file references,
// chained probes) is left in place for the gate to refuse.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::vuru {

// Receives one debug line for each change made.
using VuruDebugSink = std::function<void(std::string_view line)>;

// The configuration with those changes, or "vuru_unsafe_config" when it is not a JSON object the
// gate could read. `debug` may be empty.
Result<std::string> fitVuruConfigForGate(std::string_view configuration,
                                         const VuruDebugSink& debug);

}  // namespace vantora::vuru
