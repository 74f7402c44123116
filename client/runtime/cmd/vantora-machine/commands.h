// Command groups of the vantora-machine developer tool. Each takes the arguments after its
// group name, writes its result to standard output and returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace vantora::platform::machine_tool {

using Args = std::vector<std::string>;

int TableCommand(const std::string& verb, const Args& args);  // dump, put, set, reap
int FaultCommand(const Args& args);
int RegCommand(const Args& args);
int ToolsCommand(const Args& args);
int ClearCommand(const Args& args);

// Prints "vantora-machine: <message>" on standard error and returns 2 (usage) or 1 (failure).
int Usage(const std::string& message);
int Fail(const std::string& message);

}  // namespace vantora::platform::machine_tool
