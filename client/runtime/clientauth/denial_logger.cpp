/*
 * Turns refused clients into single log lines and limits how many are written. A denial takes the
 * lock, is placed in the current time window and is either counted as suppressed or formatted and
 * handed to the output. The image path and the reason are filtered character by character on the
 * way, so neither can add a line break or a field of its own.
 */
#include "client/runtime/clientauth/denial_logger.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::host {
namespace {

constexpr size_t kMaxPathCharacters = 512;

// Calls fn(code point or -1 for a byte that is not UTF-8, the bytes it took).
template <typename Fn>
void ForEachCharacter(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t at = i;
    UChar32 c;
    // Moves i on by at least one byte even for malformed input, so the loop ends, and sets c
    // negative there.
    U8_NEXT(s, i, n, c);
    if (!fn(c, text.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)))) return;
  }
}

// The plain space is let in by name because the mask has no separator category; a no-break space
// therefore fails.
bool Printable(UChar32 c) {
  if (c == ' ') return true;
  if (c < 0) return false;
  const uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(c) & mask) != 0;
}

}  // namespace

denialLogger::denialLogger(Output output, Clock& clock)
    : output_(std::move(output)), clock_(clock) {}

denialLogger::Output denialLogger::StandardError() {
  return [](std::string_view line) { (void)platform::WriteAll(platform::StandardError(), line); };
}

// Takes no lock itself: the overload it calls locks mu_, which is not recursive.
void denialLogger::Log(const Error& error) {
  (void)error;
  Log(clientDenial{0, "", std::string(kErrUnauthorized)});
}

void denialLogger::Log(const clientDenial& denial) {
  std::lock_guard lock(mu_);
  if (!output_) return;
  const WallTime now = clock_.Now();
  // The last test covers a clock set back; without it the difference would be negative and a spent
  // window would last until the clock caught up.
  if (!window_start_ || now - *window_start_ >= kDenialWindow || now < *window_start_) {
    window_start_ = now;
    written_ = 0;
  }
  if (written_ >= kDenialLinesPerWindow) {
    ++suppressed_;
    return;
  }
  ++written_;
  std::string line = "pipe_client_denied time=" + timefmt::FormatRFC3339(now) +
                     " pid=" + std::to_string(denial.PID) + " exe=" + quoteLogPath(denial.Image) +
                     " reason=" + safeLogToken(denial.Reason);
  // The count outlives its window and is cleared only once a line has carried it.
  if (suppressed_ > 0) {
    line += " suppressed=" + std::to_string(suppressed_);
    suppressed_ = 0;
  }
  line += '\n';
  // Runs under the lock, which keeps lines whole and in order, so an output must not call Log on
  // the same logger.
  output_(line);
}

std::string quoteLogPath(std::string_view path) {
  std::string out = "\"";
  size_t count = 0;
  bool cut = false;
  ForEachCharacter(path, [&](UChar32 c, std::string_view bytes) {
    // Tested before counting, so exactly 512 characters pass uncut and the 513th sets the mark.
    if (count == kMaxPathCharacters) {
      cut = true;
      return false;
    }
    ++count;
    if (c == '"' || !Printable(c)) {
      out += '?';
    } else {
      out.append(bytes);
    }
    return true;
  });
  if (cut) out += "...";
  out += '"';
  return out;
}

std::string safeLogToken(std::string_view text) {
  std::string out;
  ForEachCharacter(text, [&](UChar32 c, std::string_view bytes) {
    if (c == '_' || c == '-' ||
        (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0)) {
      out.append(bytes);
    }
    return true;
  });
  return out.empty() ? "unknown" : out;
}

}  // namespace vantora::host
