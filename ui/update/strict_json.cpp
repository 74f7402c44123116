/*
 * Reads text with the shared scanner, then walks the finished tree and refuses the document if an
 * integer in it does not fit int64_t. After that, JsonInteger gives nothing for a value of the
 * tree only because it is not written as an integer.
 */
#include "ui/update/strict_json.h"

#include <charconv>

namespace vantora::ui::update {
namespace {

bool IsIntegerLiteral(std::string_view literal) {
  return literal.find_first_of(".eE") == std::string_view::npos;
}

// Whether every integer literal in the value, however deep, fits in 64 signed bits.
bool IntegersFit(const json::TextValue& value) {
  // 12345678901234567890 has no ".", "e" or "E" and overflows, so it fails here; 1.5 passes
  // without being converted.
  if (value.IsNumber()) return !IsIntegerLiteral(value.text) || JsonInteger(value).has_value();
  for (const json::TextValue& element : value.elements) {
    if (!IntegersFit(element)) return false;
  }
  for (const auto& [key, member] : value.members) {
    if (!IntegersFit(member)) return false;
  }
  return true;
}

}  // namespace

Result<json::TextValue> ParseStrictJson(std::string_view text) {
  Result<json::TextValue> value =
      json::ReadText(text, json::kNameSyntaxFailures | json::kExactKeys, json::kMaxDepth);
  if (!value) return value.error();
  if (!IntegersFit(*value)) {
    return Error::WithText(std::string(kJsonIntegerOutOfRange),
                           "a JSON integer outside 64 signed bits");
  }
  return value;
}

std::optional<int64_t> JsonInteger(const json::TextValue& value) {
  if (!value.IsNumber() || !IsIntegerLiteral(value.text)) return std::nullopt;
  int64_t out = 0;
  const char* begin = value.text.data();
  const char* end = begin + value.text.size();
  const auto [stop, ec] = std::from_chars(begin, end, out);
  // Overflow is reported through ec, and a stop before the end means characters were left unread.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return out;
}

}  // namespace vantora::ui::update
