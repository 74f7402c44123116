#include "client/runtime/host/message_io.h"

#include <algorithm>

#include "client/runtime/host/wire_json.h"

namespace vantora::host {

Result<std::string> ReadFirstValue(const ReadSomeFn& read, size_t limit) {
  std::string data;
  // Re-scanning from the start after each read keeps the scanner simple; messages are small and
  // reads large, so this stays cheap.
  constexpr size_t kChunk = 65536;
  for (;;) {
    if (data.size() >= limit) return Error("message exceeds " + std::to_string(limit) + " bytes");
    const size_t old = data.size();
    data.resize(old + std::min(kChunk, limit - old));
    Result<size_t> n = read(std::span<char>(data.data() + old, data.size() - old));
    if (!n) return n.error();
    data.resize(old + *n);
    if (*n == 0) return Error("message ended before its value was complete");
    wire::ScanResult scan = wire::ScanFirstValue(data);
    if (scan.state == wire::ScanState::kInvalid) return Error("message is not valid JSON");
    if (scan.state == wire::ScanState::kComplete) {
      return data.substr(scan.begin, scan.end - scan.begin);
    }
  }
}

}  // namespace vantora::host
