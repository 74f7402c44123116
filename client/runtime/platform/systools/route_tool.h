// The "route" stand-in: `route print` shows the emulated machine's interface list and its IPv4
// forward table as a Russian Windows prints them, in code page 866. The interface list names
// each adapter by its description (the alias when it has none); the emulation keeps no hardware
// addresses, so every line has the dotted form of an adapter without one.
#pragma once

#include <string>
#include <vector>

#include "client/runtime/platform/systools/sc_tool.h"

namespace vantora::platform {

ToolOutput RunRoute(const std::vector<std::string>& args);

}  // namespace vantora::platform
