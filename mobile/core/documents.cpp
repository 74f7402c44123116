#include "mobile/core/documents.h"

#include <algorithm>
#include <cmath>

#include "client/runtime/internal/json/codes.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/profile/subscription/lenient_json.h"

namespace vantora::mobile {
namespace {

// Nesting well inside the readers' cap: a tree this shallow is never refused for its depth.
constexpr int kPlainDepth = json::kLenientMaxDepth - 2;

// True when writing `value` out and reading it back changes nothing but the kind of its
// non-negative integers (read back as unsigned): every text is well-formed UTF-8, every number
// is finite, it holds only JSON's own kinds, and it nests well inside the readers' cap.
bool Plain(const Json& value, int depth) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return true;
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::string:
      return strings::IsValidUtf8(value.get_ref<const std::string&>());
    case Json::value_t::array:
      if (depth >= kPlainDepth) return false;
      for (const Json& item : value) {
        if (!Plain(item, depth + 1)) return false;
      }
      return true;
    case Json::value_t::object:
      if (depth >= kPlainDepth) return false;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!strings::IsValidUtf8(key) || !Plain(item, depth + 1)) return false;
      }
      return true;
    default:
      return false;  // binary and discarded values have no JSON text of their own
  }
}

// The tree a text round trip gives for a plain `value`, built directly: the reader keeps a
// non-negative integer literal as an unsigned number, so such integers are copied as one.
Json PlainCopy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: {
      const int64_t n = value.get<int64_t>();
      if (n >= 0) return Json(static_cast<uint64_t>(n));
      return value;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(value.size());
      for (const Json& item : value) items.push_back(PlainCopy(item));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      const auto& from = value.get_ref<const Json::object_t&>();
      members.reserve(from.size());
      for (const auto& [key, item] : from) members.emplace_back(key, PlainCopy(item));
      return out;
    }
    default:
      return value;
  }
}

// What a text round trip does to a plain `value`, done in place.
void MakeUnsigned(Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      if (const int64_t n = value.get<int64_t>(); n >= 0) value = static_cast<uint64_t>(n);
      return;
    case Json::value_t::array:
      for (Json& item : value) MakeUnsigned(item);
      return;
    case Json::value_t::object:
      for (auto& [key, item] : value.get_ref<Json::object_t&>()) MakeUnsigned(item);
      return;
    default:
      return;
  }
}

}  // namespace

Result<Json> ReadDocument(std::string_view text, int max_depth) {
  Result<Json> value = json::ReadOrdered(
      text, profile::subscription::kGatewayJson | json::kNameSyntaxFailures, max_depth);
  if (!value && value.error().Is(json::kNestingTooDeep)) {
    return Error::WithText(std::string(kDocumentTooDeep), std::string(kDocumentTooDeepText));
  }
  return value;
}

bool CopiesAsIs(const Json& value) { return Plain(value, 0); }

Result<Json> CopyThroughText(const Json& value) {
  // The text itself is only needed for what the round trip would change.
  if (CopiesAsIs(value)) return PlainCopy(value);
  return ReadDocument(DumpText(value), json::kLenientMaxDepth);
}

Result<Json> ThroughText(Json value) {
  if (!CopiesAsIs(value)) return ReadDocument(DumpText(value), json::kLenientMaxDepth);
  MakeUnsigned(value);
  return value;
}

Json CopyMembersAsIs(const Json& object, std::initializer_list<std::string_view> left_empty) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  const auto& from = object.get_ref<const Json::object_t&>();
  members.reserve(from.size());
  for (const auto& [key, item] : from) {
    const bool empty = std::ranges::find(left_empty, std::string_view(key)) != left_empty.end();
    members.emplace_back(key, empty ? Json() : PlainCopy(item));
  }
  return out;
}

std::string DumpText(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vantora::mobile
