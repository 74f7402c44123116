#include "client/runtime/engine/xraytun/warn.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "client/runtime/internal/strings/split.h"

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
  // One write per line keeps lines from concurrent runs whole.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the log is best effort
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vantora::engine
