// The connect parameters the user interface sends with a connect: one JSON object of at most
// 64 KiB, decoded strictly (a member outside the table refuses it; null counts as absent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::vuru {

inline constexpr size_t kVuruMaxConnectParamsBytes = 65'536;

struct vuruConnectParams {
  std::string subscriptionUrl;  // required, not empty
  std::string transportProtocol;
  std::optional<bool> lanBypass;
  std::optional<bool> gameBypass;
  std::vector<std::string> processBypass;
  std::vector<std::string> customBypassDomains;
  std::optional<bool> blockIpv6;
  std::optional<int64_t> uiPid;  // read by the connect operation only
};

// The parameters, or the decoding failure (too long, not one JSON value, a member outside the
// table or of the wrong kind, no link).
Result<vuruConnectParams> decodeVuruConnectParams(std::string_view params);

}  // namespace vantora::vuru
