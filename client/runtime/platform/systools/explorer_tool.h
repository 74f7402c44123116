// The "explorer" stand-in for the one use the system makes of it: `explorer /select, <path>`
// opens the folder that holds the file with the file selected (the two pieces may also come as
// one, "/select,<path>"). The emulated machine has no desktop shell: what it was asked to show
// stays in the launch log (launched.log) with the rest of the launch, and the tool ends with 0.
// Any other command line fails as the stand-in cannot do it (exit 1, the reason on standard
// error). Windows keeps the program in its own folder (the Windows folder), not the system one.
#pragma once

#include <string>
#include <vector>

#include "client/runtime/platform/systools/sc_tool.h"

namespace vantora::platform {

ToolOutput RunExplorer(const std::vector<std::string>& args);

}  // namespace vantora::platform
