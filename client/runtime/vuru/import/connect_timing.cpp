#include "client/runtime/vuru/import/connect_timing.h"

#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::vuru {

std::string vuruConnectTimingLine(WallTime now, std::string_view stage, Duration elapsed) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  std::string line = "[" + timefmt::FormatLocalMillis(now) + "] vuru_connect_timing stage=";
  line += stage;
  line += " us=" + std::to_string(us) + "\n";
  return line;
}

void vuruConnectTiming(std::string_view stage, Duration elapsed) {
  // A log line that cannot be written is not worth failing a connect for.
  (void)platform::WriteAll(platform::StandardError(),
                           vuruConnectTimingLine(Clock::System().Now(), stage, elapsed));
}

}  // namespace vantora::vuru
