/*
 * Decodes, checks and encodes UTF-8 by hand. Everything that reads rests on the strict decoder,
 * which takes one sequence or refuses it; the replacing and lossy readers differ only in how many
 * bytes they skip after a refusal. A small table of lead bytes holds the rules for the second
 * byte, and both the strict decoder and the maximal subpart use it, so the two agree on what may
 * start a sequence.
 */
#include "client/runtime/internal/strings/utf8.h"

namespace vantora::strings {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The sequence length a lead byte announces and the range its second byte must lie in (the
// ranges exclude overlong forms, surrogates and values above U+10FFFF); 0 for no lead byte.
struct Lead {
  size_t length;
  unsigned char low;
  unsigned char high;
};

Lead LeadOf(unsigned char b0) {
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they count as no lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  // This and the 0xE0 case must come before the general three-byte range, which covers both bytes.
  // After 0xED, a second byte from 0xA0 up would encode a surrogate.
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3, 0x80, 0xBF};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4, 0x80, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t* out) {
  if (n == 0) return 0;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  const Lead lead = LeadOf(b0);
  // The length is checked before s[1] is read, so a truncated sequence never reads past n.
  if (lead.length == 0 || n < lead.length || s[1] < lead.low || s[1] > lead.high) return 0;
  for (size_t i = 2; i < lead.length; ++i) {
    if (!IsContinuation(s[i])) return 0;
  }
  // The mask keeps the lead's payload bits: for E2 82 AC it is 0x0F, leaving 2, and the six bits
  // of each further byte make 0x82 and then 0x20AC.
  char32_t c = b0 & (0xFF >> (lead.length + 1));
  for (size_t i = 1; i < lead.length; ++i) c = (c << 6) | (s[i] & 0x3F);
  *out = c;
  return lead.length;
}

size_t Utf8MaximalSubpart(const unsigned char* s, size_t n) {
  if (n == 0) return 0;
  const Lead lead = LeadOf(s[0]);
  if (s[0] < 0x80 || lead.length == 0) return 1;
  if (n < 2 || s[1] < lead.low || s[1] > lead.high) return 1;
  size_t i = 2;
  while (i < lead.length && i < n && IsContinuation(s[i])) ++i;
  // E2 82 41 gives 2, as E2 82 could still have become a character; F4 90 stops at 1 above, since
  // 0x90 is out of range after F4.
  return i;
}

size_t DecodeUtf8Replacing(const unsigned char* s, size_t n, char32_t* out) {
  if (const size_t len = DecodeUtf8(s, n, out); len != 0) return len;
  *out = kReplacementChar;
  return Utf8MaximalSubpart(s, n);
}

DecodedRune DecodeUtf8Lossy(std::string_view text, size_t pos) {
  char32_t c;
  const size_t len =
      DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()) + pos, text.size() - pos, &c);
  // One byte, not the maximal subpart: a truncated E2 82 reads as two U+FFFD here but as one
  // through DecodeUtf8Replacing.
  if (len == 0) return {kReplacementChar, 1};
  return {c, len};
}

void AppendUtf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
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

bool IsValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    const size_t len = DecodeUtf8(s + i, n - i, &c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string WellFormedUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  // Only a starting size: each ill-formed byte grows to the three bytes of U+FFFD, and the string
  // may still have to grow.
  out.reserve(text.size() + 8);
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune rune = DecodeUtf8Lossy(text, pos);
    AppendUtf8(out, rune.rune);
    pos += rune.width;
  }
  return out;
}

}  // namespace vantora::strings
