// Key folding for strict JSON: keys that differ only in letter case compare equal after folding.
// Each code point maps to the smallest code point of its simple case-folding orbit.
#pragma once

#include <string>
#include <string_view>

namespace vantora::json {

// The smallest code point that simple case folding links to `c` (c itself when none is smaller).
// k, K and U+212A KELVIN SIGN all give 'K'; multi-character foldings are never applied, so
// U+00DF stays itself and does not equal "ss".
char32_t FoldRune(char32_t c);

// Folds every code point of a decoded UTF-8 key. Bytes that are not valid UTF-8 are copied
// unchanged, so two distinct invalid keys never fold together by accident.
std::string FoldKey(std::string_view utf8);

// Appends the folded form of `utf8` to `out` (no allocation when `out` has room).
void AppendFoldedKey(std::string_view utf8, std::string& out);

}  // namespace vantora::json
