#include "client/runtime/engine/xraytun/warn.h"

#include <string>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/strings/split.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::engine {

std::string FormatTagList(const std::vector<std::string>& tags) {
  return "[" + strings::Join(tags, " ") + "]";
}

void LogXrayTunWarning(std::string_view message) {
  std::string line = timefmt::FormatLocalLogSeconds(Clock::System().Now());
  line += " [xray_tun] ";
  line += message;
  line += '\n';
  // One write per line keeps lines from concurrent runs whole; the log is best effort.
  (void)platform::WriteAll(platform::StandardError(), line);
}

}  // namespace vantora::engine
