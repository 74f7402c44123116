// The device id sent to the gateway: the machine's MachineGuid, else a hash of its host name.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::profile::subscription {

inline constexpr std::string_view kFallbackHostName = "vantora-windows-host";

// MachineGuid trimmed and lower-cased; when it is missing or blank, fallbackHWID of the
// physical DNS host name. Never fails.
Result<std::string> defaultDeviceHWID();

// The first 16 bytes of SHA-256("vantora-device-fallback:" + trimmed host name) in lower-case
// hex; a blank host name counts as "vantora-windows-host".
std::string fallbackHWID(std::string_view host_name);

}  // namespace vantora::profile::subscription
