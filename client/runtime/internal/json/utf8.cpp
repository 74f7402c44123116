/*
 * Converts between UTF-8 bytes and code points, accepting only well-formed sequences. The lead
 * byte selects the sequence length, and the bytes after it are checked before they are combined.
 * Valid walks a text by the lengths Decode returns, and Append performs the reverse step without
 * checking its argument.
 */
#include "client/runtime/internal/json/utf8.h"

namespace vantora::json::utf8 {

size_t Decode(const unsigned char* s, size_t n, char32_t* out) {
  if (n == 0) return 0;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII; like stray
  // continuation bytes, they fall through to the final return 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !cont(s[1])) return 0;
    *out = (char32_t(b0 & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The length test comes first, so a truncated sequence never causes a read past n.
    if (n < 3 || !cont(s[1]) || !cont(s[2])) return 0;
    // E0 needs A0..BF (no overlong form); ED needs 80..9F (no surrogates).
    if (b0 == 0xE0 && s[1] < 0xA0) return 0;
    if (b0 == 0xED && s[1] > 0x9F) return 0;
    *out = (char32_t(b0 & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4 || !cont(s[1]) || !cont(s[2]) || !cont(s[3])) return 0;
    // F0 needs 90..BF (no overlong form); F4 needs 80..8F (nothing above U+10FFFF).
    if (b0 == 0xF0 && s[1] < 0x90) return 0;
    if (b0 == 0xF4 && s[1] > 0x8F) return 0;
    *out = (char32_t(b0 & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
           (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Takes the shortest form for each range: U+20AC yields E2 82 AC.
void Append(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool Valid(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // ASCII skips the call to Decode.
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    size_t len = Decode(s + i, n - i, &c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace vantora::json::utf8
