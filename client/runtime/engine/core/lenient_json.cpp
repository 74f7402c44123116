#include "client/runtime/engine/core/lenient_json.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/crypto/secure.h"

namespace vantora::engine {
namespace {

using nlohmann::ordered_json;

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<ordered_json> ParseLenientObject(std::string_view text) {
  ordered_json doc = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return Error("json_syntax_error");
  if (doc.is_null()) return ordered_json::object();
  if (!doc.is_object()) return Error("json_not_an_object");
  return doc;
}

const ordered_json* FindLenientMember(const ordered_json& object, std::string_view name) {
  const ordered_json* found = nullptr;
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualIgnoringAsciiCase(it.key(), name)) found = &it.value();
  }
  return found;
}

Status ReadLenientString(const ordered_json& object, std::string_view name, std::string* out) {
  const ordered_json* v = FindLenientMember(object, name);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_string()) return Error("json_type_mismatch");
  *out = v->get_ref<const std::string&>();
  return OkStatus();
}

Status ReadLenientInt(const ordered_json& object, std::string_view name, int64_t* out) {
  const ordered_json* v = FindLenientMember(object, name);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return OkStatus();
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error("json_number_out_of_range");
    }
    *out = static_cast<int64_t>(u);
    return OkStatus();
  }
  // Fractions and exponents are refused even when the value is whole, as strict integer
  // decoding does.
  return Error("json_type_mismatch");
}

void WipeStrings(ordered_json& document) {
  if (document.is_string()) {
    auto& s = document.get_ref<std::string&>();
    crypto::SecureWipe(std::span<char>(s.data(), s.size()));
    return;
  }
  if (document.is_structured()) {
    for (auto& element : document) WipeStrings(element);
  }
}

}  // namespace vantora::engine
