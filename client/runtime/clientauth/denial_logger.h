// The log of refused control pipe clients: one "pipe_client_denied" line per refusal on the
// host's standard error (which the service appends to service-host.log), at most five per
// 60-second window; the count of the rest rides on the next line written.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/clientauth/client_identity.h"
#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

inline constexpr int kDenialLinesPerWindow = 5;
inline constexpr std::chrono::seconds kDenialWindow{60};

class denialLogger {
 public:
  // Receives each finished line (with its line feed); called once per line.
  using Output = std::function<void(std::string_view line)>;

  // Without an output nothing is written.
  denialLogger(Output output, Clock& clock);

  // One write(2) of the line to standard error.
  static Output StandardError();

  // "pipe_client_denied time=<UTC RFC 3339> pid=<pid> exe=<quoted image> reason=<token>"
  // [" suppressed=<n>"] "\n", unless the window's five lines are spent.
  void Log(const clientDenial& denial);
  // Any other error counts as a denial of process 0 without image, reason "unauthorized".
  void Log(const Error& error);

 private:
  std::mutex mu_;
  Output output_;
  Clock& clock_;
  std::optional<WallTime> window_start_;
  int written_ = 0;
  uint64_t suppressed_ = 0;
};

// The first 512 characters of `path` ("..." appended when it was longer), with every double
// quote, control character and character that is not printable (letters, marks, numbers,
// punctuation, symbols, the plain space) replaced by "?", in double quotes.
std::string quoteLogPath(std::string_view path);

// Only letters, digits, "_" and "-" kept; "unknown" when nothing is left.
std::string safeLogToken(std::string_view text);

}  // namespace vantora::host
