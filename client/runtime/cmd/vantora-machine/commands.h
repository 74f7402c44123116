// Command groups of the vantora-machine developer tool. Each takes the arguments after its
// group name, writes its result to standard output and returns the process exit code.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::machine_tool {

using Args = std::vector<std::string>;

int TableCommand(const std::string& verb, const Args& args);  // dump, put, set, reap
int FaultCommand(const Args& args);
int RegCommand(const Args& args);
int ToolsCommand(const Args& args);
int ClearCommand(const Args& args);
int NetCommand(const Args& args);       // show, seed, patch, route
int DevicesCommand(const Args& args);   // show, seed
int WfpCommand(const Args& args);       // show, hold-dynamic
int NameLookupCommand(const Args& args);  // show, set, clear, system, lookup
int CertsCommand(const Args& args);     // show, add, remove
int WmiCommand(const Args& args);       // show, seed, clear

// Prints "vantora-machine: <message>" on standard error and returns 2 (usage) or 1 (failure).
int Usage(const std::string& message);
int Fail(const std::string& message);
// Fail with the error's text and its Windows code.
int Failed(const Error& error);

// `text` as an unsigned 32-bit decimal number, all of it; nothing otherwise.
std::optional<uint32_t> DecimalU32(const std::string& text);

// The JSON document in the file `arg` ("-": standard input); says what is wrong and gives nothing
// when it cannot be read or parsed.
std::optional<nlohmann::json> ReadJsonArgument(const std::string& arg);

}  // namespace vantora::platform::machine_tool
