// Whether the machine shut down or restarted since a point in time, from the System event log
// as "wevtutil" prints it: event 1074 (a shutdown was initiated) or 6006 (the event log
// stopped).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::service {

struct ShutdownEvents {
  bool found = false;
  std::string detail;  // "EventID=<id> at <RFC 3339 time>"
};

// The events are allowed to precede `since` by this much (clocks and flushes lag).
inline constexpr std::chrono::seconds kShutdownEventAllowance{60};
inline constexpr std::chrono::seconds kWevtutilTimeout{10};

// Splits at "</Event>"; the first piece holding "<Event" and ">1074<" (else ">6006<") whose
// SystemTime is later than since - 60 s answers found. Blank text is not found.
Result<ShutdownEvents> parseShutdownEventsXml(std::string_view text, WallTime since);

// Runs "wevtutil qe System /q:*[System[(EventID=1074 or EventID=6006)]] /f:xml /c:10 /rd:true"
// from the system folder and parses its output. No `since`: not found. A tool that cannot run
// or fails is the error.
Result<ShutdownEvents> checkSystemShutdownEvents(std::optional<WallTime> since, const Context& ctx);

}  // namespace vantora::service
