// The emulated machine's event logs, <machine root>/eventlog/<log>.xml ("System",
// "Application"): any number of <Event> elements in the Windows event schema (optionally inside
// one root element), each with an <EventID>, a <TimeCreated SystemTime='…'/>, a
// <Provider Name='…'/> and its message: the <Message> of its <RenderingInfo> when it has one
// (as a rendered query gives it), else the texts of its <EventData> <Data> elements joined by
// blanks. Read by the wevtutil stand-in and PowerShell's Get-WinEvent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

struct StoredEvent {
  std::string xml;  // the element as stored
  uint32_t id = 0;
  // SystemTime as seconds and nanoseconds since 1970; unreadable times sort first.
  std::pair<int64_t, uint32_t> time;
  std::string provider;
  std::string message;  // XML entities resolved
};

// The events of one log in file order; an absent log has none.
Result<std::vector<StoredEvent>> ReadEventLog(std::string_view log);

// A decimal event id or count as the tools write them (digits only, 32 bits).
std::optional<uint32_t> EventNumber(std::string_view text);

// The events of a log's text, in order.
std::vector<StoredEvent> ParseEvents(const std::string& text);

}  // namespace vantora::platform
