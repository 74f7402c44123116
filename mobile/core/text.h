// Small text helpers of the mobile configuration side: trimmed and lower-cased texts, and the
// text members of JSON objects.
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

}  // namespace vantora::mobile
