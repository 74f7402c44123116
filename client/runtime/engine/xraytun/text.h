// Text helpers shared by the TUN configuration code: UTF-8 decoding that never fails, trimming,
// lower-casing, and the quoting used in warning messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::engine {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point at `pos`; an invalid or truncated sequence yields U+FFFD and a width
// of one byte, so every byte of the input is consumed exactly once.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view text, size_t pos);

void AppendUtf8(std::string& out, char32_t rune);

// Removes Unicode white space from both ends.
std::string_view TrimSpace(std::string_view text);
// Lower-cases every code point with the simple Unicode mapping; invalid bytes pass through.
std::string LowerText(std::string_view text);
bool HasPrefix(std::string_view text, std::string_view prefix);
bool HasSuffix(std::string_view text, std::string_view suffix);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Splits at every `sep`; empty parts are kept.
std::vector<std::string_view> SplitAll(std::string_view text, char sep);
std::string JoinTexts(const std::vector<std::string>& parts, std::string_view sep);

// A text in double quotes with backslash escapes for quotes, backslashes, control characters
// and bytes that are not UTF-8, so a warning line can never be broken or forged.
std::string QuoteText(std::string_view text);
// "[a b c]".
std::string FormatTagList(const std::vector<std::string>& tags);

}  // namespace vantora::engine
