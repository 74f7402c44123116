#include "client/runtime/engine/core/lenient_json.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/json/parse.h"

namespace vantora::engine {

using nlohmann::ordered_json;

Result<ordered_json> ParseLenientObject(std::string_view text) {
  Result<ordered_json> doc = json::ReadOrdered(text, kLenientRead, json::kLenientMaxDepth);
  if (!doc) return Error("json_syntax_error");
  if (doc->is_null()) return ordered_json::object();
  if (!doc->is_object()) return Error("json_not_an_object");
  return doc;
}

void WipeStrings(ordered_json& document) {
  // A worklist rather than recursion: the depth cap bounds it either way, and this keeps the
  // wipe independent of the stack.
  std::vector<ordered_json*> pending = {&document};
  while (!pending.empty()) {
    ordered_json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      auto& s = value->get_ref<std::string&>();
      crypto::SecureWipe(std::span<char>(s.data(), s.size()));
    } else if (value->is_structured()) {
      for (auto& element : *value) pending.push_back(&element);
    }
  }
}

}  // namespace vantora::engine
