/*
 * Implements the ASCII case and trimming helpers on top of the per-character functions in the
 * header. The prefix and suffix tests cut a slice and pass it to EqualsIgnoreAsciiCase, which
 * shares its character comparison with the substring search. Trimming returns views into the
 * caller's text, so that text must outlive them.
 */
#include "client/runtime/internal/strings/ascii.h"

#include <algorithm>

namespace vantora::strings {
namespace {

bool SameIgnoringAsciiCase(char a, char b) { return AsciiToLower(a) == AsciiToLower(b); }

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiToUpper(c);
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  // The size test comes first because this form of std::equal reads as many bytes from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameIgnoringAsciiCase);
}

bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix) {
  // Without this test a longer suffix would make the unsigned subtraction below wrap.
  return text.size() >= suffix.size() &&
         EqualsIgnoreAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

bool ContainsIgnoreAsciiCase(std::string_view text, std::string_view needle) {
  // An empty needle is found at begin, which equals end when text is empty too; the last test
  // makes that case true.
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     SameIgnoringAsciiCase) != text.end() ||
         needle.empty();
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  // All blanks or empty: an empty view at the end of text.
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string_view TrimAsciiWhitespace(std::string_view text) { return Trim(text, kAsciiWhitespace); }

}  // namespace vantora::strings
