/*
 * Turns connect request text into typed parameters through a size limit, a strict parse, field
 * binding and a link check; the first failure ends decoding, so callers never get a partly filled
 * result.
 */
#include "client/runtime/vuru/import/connect_params.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"

namespace vantora::vuru {

Result<vuruConnectParams> decodeVuruConnectParams(std::string_view params) {
  // Checked before parsing, so oversized text never reaches the parser: 65,536 bytes pass, 65,537
  // are refused.
  if (params.size() > kVuruMaxConnectParamsBytes) {
    return Error::WithText("vuru_params_too_long", "connect parameters too long");
  }
  Result<nlohmann::json> object = json::ParseStrict(params);
  if (!object) return object.error();
  vuruConnectParams out;
  json::Binder b(*object, {.null_is_absent = true});
  b.Required("subscriptionUrl", &out.subscriptionUrl)
      .Optional("transportProtocol", &out.transportProtocol)
      .Optional("lanBypass", &out.lanBypass)
      .Optional("gameBypass", &out.gameBypass)
      .Optional("processBypass", &out.processBypass)
      .Optional("customBypassDomains", &out.customBypassDomains)
      .Optional("blockIpv6", &out.blockIpv6)
      .Optional("uiPid", &out.uiPid);
  if (Status s = b.Finish(); !s) return s.error();
  // A required member can be present and still hold an empty string, so the link needs its own
  // check.
  if (out.subscriptionUrl.empty()) {
    return Error::WithText("vuru_params_no_link", "connect parameters without a link");
  }
  return out;
}

}  // namespace vantora::vuru
