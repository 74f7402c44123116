// What counts as a run-time fault when a task's guard catches an exception, and the two
// exception types our own code throws to make the difference explicit.
//
// The rule (applied by ClassifyCaught and therefore by CheckRecovered):
//   * Run-time faults, reported: RuntimeFault and every other std::exception that does not
//     derive from std::runtime_error. That covers the std::logic_error family
//     (std::out_of_range from at(), std::invalid_argument, std::length_error, ...),
//     std::bad_alloc, std::bad_cast / std::bad_any_cast, std::bad_typeid,
//     std::bad_variant_access, std::bad_optional_access, std::bad_expected_access,
//     std::bad_function_call, std::bad_weak_ptr, and the JSON library's exceptions.
//   * Explicit failures, dropped without a line: ExplicitFailure, anything else deriving from
//     std::runtime_error (including std::system_error), and thrown values that are not
//     std::exception at all.
// Signals (an invalid memory access, an integer division by zero) end the process and are never
// caught.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantora::logging {

// A broken invariant found by our own code (an index out of range, an absent value that must be
// present). Records the stack where it is constructed, so the report shows the faulting code
// rather than the guard that caught it.
class RuntimeFault : public std::logic_error {
 public:
  explicit RuntimeFault(const std::string& what);
  const std::vector<void*>& frames() const { return frames_; }

 private:
  std::vector<void*> frames_;
};

// A failure that code raises on purpose to abandon a task; never reported.
class ExplicitFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CaughtFault {
  std::string text;
  // The stack recorded by a RuntimeFault; empty when the fault did not record one.
  std::vector<void*> frames;
};

// The run-time fault held by `caught`; nothing when nothing was caught or when it is an
// explicit failure.
std::optional<CaughtFault> ClassifyCaught(const std::exception_ptr& caught);

}  // namespace vantora::logging
