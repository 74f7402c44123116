#include "client/runtime/profile/subscription/lenient_json.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/parse.h"

namespace vantora::profile::subscription {

std::optional<nlohmann::ordered_json> ParseLenient(std::string_view doc) {
  Result<nlohmann::ordered_json> value =
      json::ReadOrdered(doc, kGatewayJson, json::kLenientMaxDepth);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::vector<std::string_view> ArrayElementSpans(std::string_view doc) {
  // The spans have always been looked for from the first byte: an array behind a byte order
  // mark has none, so such an answer offers no profile to select.
  Result<std::vector<std::string_view>> spans =
      json::TopLevelElements(doc, kGatewayJson & ~json::kSkipByteOrderMark, json::kLenientMaxDepth);
  if (!spans) return {};
  return std::move(*spans);
}

std::string DumpCompact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vantora::profile::subscription
