#include "client/runtime/engine/xraytun/warn.h"

#include <ctime>
#include <string>

#include "client/runtime/internal/strings/split.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::engine {

std::string FormatTagList(const std::vector<std::string>& tags) {
  return "[" + strings::Join(tags, " ") + "]";
}

void LogXrayTunWarning(std::string_view message) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  }
  std::string line = stamp;
  line += "[xray_tun] ";
  line += message;
  line += '\n';
  // One write per line keeps lines from concurrent runs whole; the log is best effort.
  (void)platform::WriteAll(platform::StandardError(), line);
}

}  // namespace vantora::engine
