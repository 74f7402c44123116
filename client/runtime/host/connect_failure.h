// How the control server turns a failed profile connect into a failure code and its Russian
// message. The VPN session's failure catalogue provides the full table; the stand-in here keeps
// the code rules and gives every code the catalogue's general message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

struct ConnectFailureInfo {
  std::string code;
  std::string message;
};

struct ConnectFailureCatalogue {
  // The failure of `error` at `stage` ("protection", "engine_start").
  std::function<ConnectFailureInfo(const Error& error, std::string_view stage)> FailureAt;
  // The user message of a refusal code.
  std::function<std::string(std::string_view code)> Message;
};

inline constexpr std::string_view kGeneralConnectMessage =
    "Не удалось подключиться. Попробуйте ещё раз.";

// The code comes from the error when its code or text begins with "vuru_", "connect_" or
// "clock_skew:"; a cancelled operation is "connect_cancelled", an expired one
// "connect_timeout"; otherwise the stage decides ("connect_network_host_unavailable",
// "connect_engine_start_failed"). Every message is kGeneralConnectMessage.
ConnectFailureCatalogue GeneralConnectFailureCatalogue();

}  // namespace vantora::host
