// What a release requires of the machine besides the owner lease: the network service stopped
// (or not installed) and no host process running. Both read the system only.
#pragma once

#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::guardtool {

inline constexpr std::string_view kServiceActive = "service_active";
inline constexpr std::string_view kCoreProcessActive = "core_process_active";
// The host program's image name as the process list shows it on Windows.
inline constexpr std::string_view kCoreImageName = "vantora-core.exe";

// Success when the service VantoraNetworkHost is stopped or not installed; "service_active" in
// any other state, pending ones included; the manager's own failure otherwise.
Status serviceStopped();

// Success when no process of the host's image name (letter case ignored) runs;
// "core_process_active" when one does; the snapshot's failure otherwise.
Status noCoreProcess();

}  // namespace vantora::guardtool
