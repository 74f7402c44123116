// UTF-8 decoding and encoding shared by the strict scanner, key folding and the writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantora::json::utf8 {

// Decodes one well-formed UTF-8 sequence at s[0..n). Returns its length (1 to 4) and stores the
// code point, or returns 0 for an ill-formed sequence: overlong forms, surrogates (U+D800 to
// U+DFFF), code points above U+10FFFF, stray continuation bytes and truncated sequences.
size_t Decode(const unsigned char* s, size_t n, char32_t* out);

// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void Append(char32_t c, std::string& out);

// True when the whole text is well-formed UTF-8.
bool Valid(std::string_view text);

}  // namespace vantora::json::utf8
