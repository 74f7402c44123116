// The "wevtutil" stand-in: "wevtutil qe System /q:<query> /f:xml /c:<n> /rd:true" prints events
// of the emulated System log, <machine root>/eventlog/System.xml: any number of <Event>
// elements in the Windows event schema (optionally inside one root element), each with an
// <EventID> and a <TimeCreated SystemTime='…'/>. Queries select by event ids
// ("*[System[(EventID=1074 or EventID=6006)]]") or take everything ("*"). Events print as
// stored, one per line, oldest first unless /rd:true.
#pragma once

#include <string>
#include <vector>

#include "client/runtime/platform/systools/sc_tool.h"

namespace vantora::platform {

ToolOutput RunWevtutil(const std::vector<std::string>& args);

}  // namespace vantora::platform
