/*
 * Keeps the process-wide fault reporter in one atomic pointer, so it can be installed or removed
 * while guarded calls run on other threads.
 */
#include "client/runtime/internal/guard/guarded_call.h"

#include <atomic>

namespace vantora {
namespace {

std::atomic<FaultReporter> g_reporter{nullptr};

}  // namespace

void SetFaultReporter(FaultReporter reporter) noexcept { g_reporter.store(reporter); }

namespace guard_internal {

void ReportCurrentException(std::string_view area) noexcept {
  // The pointer is loaded once, so a reporter removed between the test and the call cannot lead to
  // a null call. current_exception() gives the fault only while a catch block is handling it, so
  // this has to be called from one.
  if (FaultReporter reporter = g_reporter.load()) reporter(std::current_exception(), area);
}

}  // namespace guard_internal
}  // namespace vantora
