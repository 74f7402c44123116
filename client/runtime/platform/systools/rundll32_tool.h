// The "rundll32" stand-in for the one use the system makes of it: `rundll32
// url.dll,FileProtocolHandler <target>` hands a link ("https://…") or a settings page
// ("ms-settings:dateandtime") to the handler of its scheme. The emulated machine has no browser
// or settings app: what it was asked to open stays in the launch log (launched.log) with the rest
// of the launch, and the tool ends with 0 as rundll32 does once the handler has it. Any other
// entry point, or a target without a scheme, fails as rundll32 fails to run it (exit 1, the
// reason on standard error).
#pragma once

#include <string>
#include <vector>

#include "client/runtime/platform/systools/sc_tool.h"

namespace vantora::platform {

ToolOutput RunRundll32(const std::vector<std::string>& args);

}  // namespace vantora::platform
