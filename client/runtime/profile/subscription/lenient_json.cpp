#include "client/runtime/profile/subscription/lenient_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vantora::profile::subscription {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Deepest nesting of arrays and objects, strings skipped; stops early past the cap.
size_t NestingDepth(std::string_view doc) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxDocumentDepth) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The end of the value starting at `pos` in a well-formed document.
size_t SkipValue(std::string_view doc, size_t pos) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < doc.size(); ++i) {
    const char c = doc[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;  // end of the enclosing array: a scalar ended here
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || IsBlank(c))) {
      return i;
    }
  }
  return doc.size();
}

}  // namespace

std::optional<nlohmann::ordered_json> ParseLenient(std::string_view doc) {
  if (NestingDepth(doc) > kMaxDocumentDepth) return std::nullopt;
  nlohmann::ordered_json value =
      nlohmann::ordered_json::parse(doc.begin(), doc.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::vector<std::string_view> ArrayElementSpans(std::string_view doc) {
  std::vector<std::string_view> spans;
  size_t i = 0;
  while (i < doc.size() && IsBlank(doc[i])) ++i;
  if (i >= doc.size() || doc[i] != '[') return spans;
  ++i;
  while (i < doc.size()) {
    while (i < doc.size() && (IsBlank(doc[i]) || doc[i] == ',')) ++i;
    if (i >= doc.size() || doc[i] == ']') break;
    const size_t end = SkipValue(doc, i);
    spans.push_back(doc.substr(i, end - i));
    i = end;
  }
  return spans;
}

std::string DumpCompact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vantora::profile::subscription
