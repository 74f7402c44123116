// The "tasklist" and "taskkill" stand-ins over the emulated machine's process list,
// <machine root>/processes.json: [{"pid": n, "name": "happ.exe"}, …] with optional members
//   "memoryKb" (the memory column; 10240 when absent),
//   "close": what a close request (taskkill without /F) does: "exit" (the default: the row goes),
//            "ignore" (reported as sent, the process stays) or "refuse" (a console program: only
//            /F ends it),
//   "elevated": true when the caller may not end it (taskkill /F is denied).
// Output is what a Russian Windows prints, in code page 866.
//   tasklist [/FI "PID eq n" | /FI "IMAGENAME eq name"]… [/FO CSV|TABLE] [/NH]
//   taskkill [/F] (/PID n | /IM name)…
#pragma once

#include <string>
#include <vector>

#include "client/runtime/platform/systools/sc_tool.h"

namespace vantora::platform {

ToolOutput RunTasklist(const std::vector<std::string>& args);
ToolOutput RunTaskkill(const std::vector<std::string>& args);

}  // namespace vantora::platform
