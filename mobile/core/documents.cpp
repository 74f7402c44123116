#include "mobile/core/documents.h"

#include "client/runtime/internal/json/codes.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/profile/subscription/lenient_json.h"

namespace vantora::mobile {

Result<Json> ReadDocument(std::string_view text, int max_depth) {
  Result<Json> value = json::ReadOrdered(
      text, profile::subscription::kGatewayJson | json::kNameSyntaxFailures, max_depth);
  if (!value && value.error().Is(json::kNestingTooDeep)) {
    return Error::WithText(std::string(kDocumentTooDeep), std::string(kDocumentTooDeepText));
  }
  return value;
}

Result<Json> CopyThroughText(const Json& value) {
  return ReadDocument(DumpText(value), json::kLenientMaxDepth);
}

std::string DumpText(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vantora::mobile
