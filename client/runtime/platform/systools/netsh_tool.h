// The "netsh" stand-in: `netsh interface show interface` lists the emulated machine's interfaces
// (the IP helper port's table; loopback and absent rows left out) as a Russian Windows prints
// them, in code page 866. Other commands are refused as netsh refuses an unknown command.
#pragma once

#include <string>
#include <vector>

#include "client/runtime/platform/systools/sc_tool.h"

namespace vantora::platform {

ToolOutput RunNetsh(const std::vector<std::string>& args);

}  // namespace vantora::platform
