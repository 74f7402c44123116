#include "client/runtime/host/message_io.h"

#include <algorithm>

#include "client/runtime/host/value_scanner.h"

namespace vantora::host {

namespace {

// Reads on through the rest of an over-long value, `done` bytes of it read already, without
// keeping it: until the value ends or turns invalid, the stream ends or fails, or `read_through`
// bytes have been read in all.
void ReadThrough(const ReadSomeFn& read, wire::ValueScanner& scanner, size_t done,
                 size_t read_through) {
  char chunk[16384];
  while (done < read_through && scanner.state() == wire::ScanState::kIncomplete) {
    Result<size_t> n = read(std::span<char>(chunk, std::min(sizeof chunk, read_through - done)));
    if (!n || *n == 0) return;
    const size_t got = std::min(*n, read_through - done);
    done += got;
    scanner.Feed(std::string_view(chunk, got));
  }
}

}  // namespace

Result<std::string> ReadFirstValue(const ReadSomeFn& read, size_t limit, size_t read_through,
                                   const std::function<void()>& before_read_through) {
  std::string data;
  // The scanner keeps its place between reads, so a client that sends a byte at a time costs
  // the same per byte as one that sends the whole request at once.
  wire::ValueScanner scanner;
  char chunk[16384];
  for (;;) {
    if (data.size() >= limit) {
      if (before_read_through) before_read_through();
      ReadThrough(read, scanner, data.size(), read_through);
      return Error("message exceeds " + std::to_string(limit) + " bytes");
    }
    const size_t room = std::min(sizeof chunk, limit - data.size());
    Result<size_t> n = read(std::span<char>(chunk, room));
    if (!n) return n.error();
    if (*n == 0) return Error("message ended before its value was complete");
    const std::string_view got(chunk, std::min(*n, room));
    data.append(got);
    switch (scanner.Feed(got)) {
      case wire::ScanState::kInvalid:
        return Error("message is not valid JSON");
      case wire::ScanState::kComplete:
        return data.substr(scanner.begin(), scanner.end() - scanner.begin());
      case wire::ScanState::kIncomplete:
        break;
    }
  }
}

}  // namespace vantora::host
