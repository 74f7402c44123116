/*
 * Treats byte strings as UTF-8 to trim, lower-case and quote them, with plain byte helpers beside
 * that for matching, splitting and joining. DecodeRune is the base: the trimming, lower-casing and
 * quoting loops advance by the width it returns, so a bad byte costs one step and cannot stall
 * them. U+FFFD with width 1 marks invalid input, while a genuine U+FFFD in the text has width 3.
 * The views that trimming and splitting return point into the caller's buffer, which must outlive
 * them.
 */
#include "client/runtime/engine/xraytun/text.h"

#include <unicode/uchar.h>

namespace vantora::engine {
namespace {

bool IsCont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The final range stops at U+200A, so the zero-width space U+200B does not count as white space.
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// Requires `pos` to be less than `text.size()`, because the first byte is read before any length
// check. The loops here test their index first.
DecodedRune DecodeRune(std::string_view text, size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const size_t n = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune bad{kReplacementChar, 1};
  // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80, which
  // must take one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !IsCont(s[1])) return bad;
    // For example, D0 9F gives (0x10 << 6) | 0x1F = 0x41F.
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (s[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3) return bad;
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0, a second byte below A0 would encode a value under 0x800, which belongs in two
    // bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
    if (s[1] < lo || s[1] > hi || !IsCont(s[2])) return bad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4) return bad;
    unsigned char lo = 0x80, hi = 0xBF;
    // After F0, a second byte below 90 would encode a value under 0x10000, which belongs in three
    // bytes.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    if (s[1] < lo || s[1] > hi || !IsCont(s[2]) || !IsCont(s[3])) return bad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) |
                                  ((s[2] & 0x3F) << 6) | (s[3] & 0x3F)),
            4};
  }
  // Stray continuation bytes, C0, C1 and F5 to FF end here.
  return bad;
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Surrogates have no UTF-8 form. The replacement U+FFFD also takes three bytes, so this branch
    // can still write it.
    if (r >= 0xD800 && r <= 0xDFFF) r = kReplacementChar;
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    // Recurses once at most, since U+FFFD lands in the three-byte branch.
    AppendUtf8(out, kReplacementChar);
  }
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    DecodedRune d = DecodeRune(text, begin);
    // An invalid byte decodes as U+FFFD, which is not a space.
    if (!IsUnicodeSpace(d.rune)) break;
    begin += d.width;
  }
  // Scans forward because DecodeRune cannot step backwards. `end` moves only past non-space runes,
  // so for "a b\t" it stops at 3, and text that is all space gives an empty view.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    DecodedRune d = DecodeRune(text, i);
    i += d.width;
    if (!IsUnicodeSpace(d.rune)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(text, i);
    // The width check keeps a real U+FFFD out of this branch.
    if (d.rune == kReplacementChar && d.width == 1) {
      out += text[i];  // keep bytes that are not UTF-8 as they are
    } else {
      AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    i += d.width;
  }
  return out;
}

bool HasPrefix(std::string_view text, std::string_view prefix) {
  // `substr` clamps the length, so a text shorter than the prefix simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view text, std::string_view suffix) {
  // The size check must come first, or the subtraction would wrap and `substr` would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A to Z are compared exactly, so non-ASCII letters that differ in case are
    // unequal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      // Runs even when `start` equals the size, so "a," gives "a" and "", and empty text gives one
      // empty part.
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string JoinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string QuoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    DecodedRune d = DecodeRune(text, i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Must precede the other branches: an invalid byte decodes to U+FFFD and would otherwise be
    // copied raw by the last one.
    if (d.rune == kReplacementChar && d.width == 1) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (d.rune < 0x20 || d.rune == 0x7F) {
      switch (d.rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
    } else if ((d.rune >= 0x80 && d.rune <= 0x9F) || d.rune == 0x2028 || d.rune == 0x2029) {
      out += "\\u";
      // Values here fit in 16 bits, so four hex digits are enough: 0x2028 yields 2, 0, 2, 8.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(d.rune >> shift) & 0xF];
    } else {
      out.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  out += '"';
  return out;
}

std::string FormatTagList(const std::vector<std::string>& tags) {
  return "[" + JoinTexts(tags, " ") + "]";
}

}  // namespace vantora::engine
