/*
 * Sorts a caught exception into a fault to report or nothing, by rethrowing it and letting the
 * handlers pick by type.
 */
#include "client/runtime/logging/fault.h"

#include "client/runtime/internal/stacktrace/stack_trace.h"

namespace vantora::logging {

RuntimeFault::RuntimeFault(const std::string& what)
    : std::logic_error(what), frames_(stacktrace::CaptureStack(1)) {}

std::optional<CaughtFault> ClassifyCaught(const std::exception_ptr& caught) {
  if (!caught) return std::nullopt;
  // Handlers are tried in order, so the two derived types must precede std::exception, which would
  // otherwise catch both.
  try {
    std::rethrow_exception(caught);
  } catch (const RuntimeFault& fault) {
    return CaughtFault{fault.what(), fault.frames()};
  } catch (const std::runtime_error&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    return CaughtFault{e.what(), {}};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vantora::logging
