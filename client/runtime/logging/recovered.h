// Report of a fault caught by a task's guard: one numbered CRITICAL block on standard error.
// Which caught values count as faults is defined in fault.h; explicit failures print nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"

namespace vantora::logging {

// Call from a guard's catch block with std::current_exception() (or a null pointer when nothing
// was caught) and the short name of the guarded routine. For a run-time fault it takes the next
// process-wide report number (from 1, atomically) and writes
//   "[<UTC RFC 3339 nano>] CRITICAL: recovered runtime.Error #<n> in <area>: <text>\n"
//   "Stack trace:\n<trace>\n"
// to standard error with a single write. Never throws and never rethrows the fault.
void CheckRecovered(const std::exception_ptr& caught, std::string_view area) noexcept;
// The same, writing the block to `out` with one write() call.
void CheckRecovered(const std::exception_ptr& caught, std::string_view area,
                    std::ostream& out) noexcept;

// Makes CheckRecovered (to standard error) the reporter of faults that guarded calls catch.
// Programs call it first thing in main; tests that look at the report call it too.
void InstallFaultReporter() noexcept;

// The block for one report; exposed so its layout is tested without a process-wide counter.
std::string FormatRecoveredReport(WallTime now, uint64_t number, std::string_view area,
                                  std::string_view text, std::string_view trace);

}  // namespace vantora::logging
