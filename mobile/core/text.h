// Small text helpers of the mobile configuration side: trimmed and lower-cased texts, the text
// members of JSON objects, and texts from outside cut to a bound.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/strings/ascii.h"
#include "mobile/core/model.h"

namespace vantora::mobile {

inline std::string LowerTrim(std::string_view text) {
  return strings::AsciiLower(strings::TrimAsciiWhitespace(text));
}

// The member `key` of `object` when it is a text; the empty text otherwise.
inline std::string MemberText(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline std::string TrimmedMemberText(const Json& object, std::string_view key) {
  return std::string(strings::TrimAsciiWhitespace(MemberText(object, key)));
}

// `text` cut to at most `max_bytes` bytes before a character, followed by "…" when cut: a text
// from outside kept at a size the screens, the logs and the reports can carry.
inline std::string BoundedText(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace vantora::mobile
