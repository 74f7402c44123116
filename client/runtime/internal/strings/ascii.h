// ASCII text helpers: lower-casing, comparison without regard to ASCII case and trimming. Only
// the 26 letters A-Z change case; every other byte (UTF-8 included) is compared and kept as is,
// whatever locale the process runs in.
#pragma once

#include <string>
#include <string_view>

namespace vantora::strings {

constexpr char AsciiToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char AsciiToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool IsAsciiHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hex digit of either case (one IsAsciiHexDigit accepts).
constexpr int AsciiHexValue(char c) {
  return c >= '0' && c <= '9' ? c - '0' : AsciiToLower(c) - 'a' + 10;
}

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);
bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix);
bool ContainsIgnoreAsciiCase(std::string_view text, std::string_view needle);

// The blanks of C's isspace in the "C" locale: space, tab, line feed, vertical tab, form feed
// and carriage return.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
// The white space JSON allows between tokens (no vertical tab or form feed).
inline constexpr std::string_view kJsonWhitespace = " \t\n\r";

// `text` without the bytes of `blanks` at either end.
std::string_view Trim(std::string_view text, std::string_view blanks);
// Trim with kAsciiWhitespace.
std::string_view TrimAsciiWhitespace(std::string_view text);

}  // namespace vantora::strings
