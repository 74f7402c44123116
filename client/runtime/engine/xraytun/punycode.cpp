/*
 * Converts domain names to their ASCII form label by label: labels with non-ASCII characters
 * become "xn--" plus Punycode, others are copied unchanged. encodePunycode writes the ASCII
 * characters first, then encodes where each remaining one is inserted, in order of code point.
 */
#include "client/runtime/engine/xraytun/punycode.h"

#include <cstdint>
#include <vector>

#include "client/runtime/internal/strings/split.h"
#include "client/runtime/internal/strings/utf8.h"

namespace vantora::engine {
namespace {

constexpr uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint64_t kInitialBias = 72, kInitialN = 128;

// Digits 0 to 25 are "a" to "z", 26 to 35 are "0" to "9".
char Digit(uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

uint64_t Adapt(uint64_t delta, uint64_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint64_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (((kBase - kTMin + 1) * delta) / (delta + kSkew));
}

}  // namespace

std::string encodePunycode(std::string_view label) {
  std::vector<char32_t> input;
  input.reserve(label.size());
  for (size_t i = 0; i < label.size();) {
    strings::DecodedRune d = strings::DecodeUtf8Lossy(label, i);
    input.push_back(d.rune);
    i += d.width;
  }

  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const uint64_t basic = out.size();
  uint64_t handled = basic;
  // The hyphen separates the two parts, so it is left out when either is empty.
  if (basic > 0 && basic < input.size()) out += '-';

  // Deltas stay far below 2^64 for any label: at most 0x10FFFF * (length + 1) per step.
  uint64_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    uint64_t m = UINT64_MAX;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Skips every insertion position of the code points between n and m. For "bücher" this is (252
    // - 128) * 6 = 744, and the "b" before "ü" makes it 745.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint64_t q = delta;
      // Writes delta as a variable-length number, lowest digit first. 745 gives digits 10, 21 and
      // 0, hence "bcher-kva".
      for (uint64_t k = kBase;; k += kBase) {
        const uint64_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out += Digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += Digit(q);
      bias = Adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::string punycodeToASCII(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  bool first = true;
  // Empty labels are kept, so a trailing dot survives.
  for (std::string_view label : strings::Split(name, '.')) {
    if (!first) out += '.';
    first = false;
    bool ascii = true;
    for (char c : label) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    }
    if (ascii) {
      out += label;
    } else {
      out += "xn--";
      out += encodePunycode(label);
    }
  }
  return out;
}

}  // namespace vantora::engine
