// The console-break helper: `vantora-core --vuru-xray-signal <pid>` attaches to the console of
// the Xray core, sends a break to every process of that console (the core and itself) and
// proves delivery by seeing the break arrive at its own handler.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"

namespace vantora::vuru {

inline constexpr std::string_view kVuruSignalUnconfirmed = "vuru_signal_delivery_unconfirmed";
// How long the helper waits for its own handler to see the break.
inline constexpr std::chrono::seconds kVuruSignalConfirmWait{2};

// Exactly one argument: a non-zero decimal number of at most 4294967295, digits only (no sign,
// no blanks). Anything else is the invalid-argument error (87).
Result<uint32_t> parseVuruSignalTarget(std::span<const std::string> args);

// The verb's work on the arguments after the verb; the verb exits 1 on an error, 0 otherwise,
// and prints nothing either way.
Status runVuruXraySignal(std::span<const std::string> args);

}  // namespace vantora::vuru
