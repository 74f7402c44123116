// The one-line timing record of a connect stage on standard error (the service appends it to
// its host log; the crash report readers leave such lines out).
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"

namespace vantora::vuru {

// "[2024-05-31 18:04:05.123] vuru_connect_timing stage=<stage> us=<whole microseconds>\n",
// local time. Written with one write, so lines of concurrent callers do not mix.
std::string vuruConnectTimingLine(WallTime now, std::string_view stage, Duration elapsed);
void vuruConnectTiming(std::string_view stage, Duration elapsed);

}  // namespace vantora::vuru
