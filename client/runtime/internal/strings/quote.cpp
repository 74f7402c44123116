/*
 * Writes text as a double-quoted literal on one line, decoding one UTF-8 character at a time.
 * Invalid bytes and control characters become escapes, quotes and backslashes get a backslash, and
 * other characters are copied with their original bytes.
 */
#include "client/runtime/internal/strings/quote.h"

#include "client/runtime/internal/strings/utf8.h"

namespace vantora::strings {

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto append_byte_escape = [](std::string& out, unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const DecodedRune d = DecodeUtf8Lossy(text, i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Tested first, since d.rune does not stand for a character of the text when the byte is
    // invalid.
    if (IsInvalidByte(d)) {
      append_byte_escape(out, c);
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
          // These characters are single bytes, so c is the whole character: 0x1B gives \x1b.
          append_byte_escape(out, c);
      }
    } else if ((d.rune >= 0x80 && d.rune <= 0x9F) || d.rune == 0x2028 || d.rune == 0x2029) {
      out += "\\u";
      // Four hex digits are enough, as no rune here exceeds 0x2029; U+2028 yields 2, 0, 2, 8 from
      // the top digit down.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(d.rune >> shift) & 0xF];
    } else {
      out.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  out += '"';
  return out;
}

}  // namespace vantora::strings
