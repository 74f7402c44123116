#include "client/runtime/logging/recovered.h"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <optional>

#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/logging/fault.h"
#include "client/runtime/internal/stacktrace/stack_trace.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::logging {
namespace {

std::atomic<uint64_t> g_recovered_count{0};

void WriteAllToStderr(std::string_view block) {
  (void)platform::WriteAll(platform::StandardError(), block);
}

// Builds the block for a caught fault, numbering it only when it is one; nothing otherwise.
std::optional<std::string> BuildReport(const std::exception_ptr& caught, std::string_view area) {
  std::optional<CaughtFault> fault = ClassifyCaught(caught);
  if (!fault) return std::nullopt;
  // The fault's own stack when it recorded one; else the stack of the task that caught it.
  const std::vector<void*> frames =
      fault->frames.empty() ? stacktrace::CaptureStack(3) : fault->frames;
  const uint64_t number = g_recovered_count.fetch_add(1, std::memory_order_relaxed) + 1;
  return FormatRecoveredReport(Clock::System().Now(), number, area, fault->text,
                               stacktrace::SymbolizeStack(frames));
}

void Report(const std::exception_ptr& caught, std::string_view area,
            const std::function<void(std::string_view)>& sink) noexcept {
  try {
    if (std::optional<std::string> block = BuildReport(caught, area)) sink(*block);
  } catch (...) {
    // Out of memory while reporting: there is nothing better to do than to go on.
  }
}

}  // namespace

std::string FormatRecoveredReport(WallTime now, uint64_t number, std::string_view area,
                                  std::string_view text, std::string_view trace) {
  return fmt::format("[{}] CRITICAL: recovered runtime.Error #{} in {}: {}\nStack trace:\n{}\n",
                     timefmt::FormatRFC3339Nano(now), number, area, text, trace);
}

void CheckRecovered(const std::exception_ptr& caught, std::string_view area) noexcept {
  Report(caught, area, WriteAllToStderr);
}

void InstallFaultReporter() noexcept {
  SetFaultReporter([](const std::exception_ptr& caught, std::string_view area) noexcept {
    CheckRecovered(caught, area);
  });
}

void CheckRecovered(const std::exception_ptr& caught, std::string_view area,
                    std::ostream& out) noexcept {
  Report(caught, area, [&out](std::string_view block) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.flush();
  });
}

}  // namespace vantora::logging
