// Unicode-aware trimming and lower-casing of UTF-8 text that may be ill-formed: bytes that are
// not UTF-8 are never blanks and pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace vantora::strings {

// Unicode White_Space: tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0 and the separators U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t c);

// Unicode general category Cf (format characters: soft hyphen, zero-width and bidirectional
// controls, the byte order mark, tags, ...), which change how text shows without showing.
bool IsUnicodeFormat(char32_t c);

// The host-name mapping of one code point, as IDNA's UTS #46 processing maps a name before it is
// looked up: compatibility forms (fullwidth, mathematical, circled letters) to plain ones, upper
// case to lower case, U+3002, U+FF0E and U+FF61 to ".", soft hyphens and zero-width characters to
// nothing. UTF-8, decomposed; a code point the mapping keeps comes back as itself, one it
// disallows (and a surrogate or a value above U+10FFFF) as U+FFFD.
std::string MapHostNameCodePoint(char32_t c);

// `text` without Unicode white space at either end.
std::string_view TrimUnicodeSpace(std::string_view text);

// Every code point lower-cased with the simple (one-to-one) Unicode mapping, so the text keeps
// its number of code points: U+0130 becomes "i", a final sigma stays U+03C3.
std::string LowerUnicode(std::string_view text);

}  // namespace vantora::strings
