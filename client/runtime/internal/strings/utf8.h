// UTF-8 decoding and encoding: the strict form that refuses ill-formed text, and the lossy form
// that reads every byte of any text exactly once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantora::strings {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one well-formed UTF-8 sequence at s[0..n). Returns its length (1 to 4) and stores the
// code point, or returns 0 for an ill-formed sequence: overlong forms, surrogates (U+D800 to
// U+DFFF), code points above U+10FFFF, stray continuation bytes and truncated sequences.
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t* out);

// The length of the longest start of s[0..n) that a well-formed sequence could begin with (at
// least 1 when n > 0): the "maximal subpart" that Unicode's recommended practice replaces by
// one U+FFFD. For a well-formed sequence it is the sequence's length.
size_t Utf8MaximalSubpart(const unsigned char* s, size_t n);

// Decodes one code point at s[0..n) (n > 0) the way Unicode's recommended practice converts:
// an ill-formed sequence reads as U+FFFD and consumes its maximal subpart. Returns the bytes
// consumed.
size_t DecodeUtf8Replacing(const unsigned char* s, size_t n, char32_t* out);

// One code point at `pos` (< text.size()) that never fails: an ill-formed sequence reads as
// U+FFFD with a width of one byte, so every byte is consumed exactly once. A real U+FFFD in the
// text has a width of 3.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeUtf8Lossy(std::string_view text, size_t pos);

// True when the rune at `pos` is an ill-formed byte (not a U+FFFD written in the text).
inline bool IsInvalidByte(const DecodedRune& d) {
  return d.rune == kReplacementChar && d.width == 1;
}

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF appends U+FFFD.
void AppendUtf8(std::string& out, char32_t c);

// True when the whole text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// `text` with every ill-formed byte replaced by U+FFFD (DecodeUtf8Lossy's reading), for text
// from outside that must go where only well-formed text may (JSON, the UI).
std::string WellFormedUtf8(std::string_view text);

}  // namespace vantora::strings
