// One time budget for the whole stop of the host: every stop step runs under it, each on a
// thread of its own, so a step that never returns cannot hold the host past the budget. When
// the budget runs out the stop gives up waiting and names the step that overran.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::core {

// The error of every step from the one that overran on.
inline constexpr std::string_view kHostStopOverran = "host_stop_overran";

class StopBudget {
 public:
  // A step's work under `ctx`, which ends with the budget or the step's own limit; the step's
  // error, if any.
  using Step = std::function<std::optional<Error>(const Context& ctx)>;
  // Told of the overrun ("host_stop_overran: step=<name>"), once, on the stopping thread. The
  // host logs it and ends the process there, leaving the step's thread behind.
  using OverrunFn = std::function<void(const Error& overran)>;

  // The budget starts now, on `clock`.
  StopBudget(Clock& clock, Duration budget, OverrunFn overran);
  // Joins the steps' threads: one still running must have been released by then (only tests
  // get here after an overrun; the host has ended).
  ~StopBudget();
  StopBudget(const StopBudget&) = delete;
  StopBudget& operator=(const StopBudget&) = delete;

  // Runs `step` under the rest of the budget, or `limit` when that is shorter, and returns its
  // error. When the budget ends first (or ended during an earlier step), the overrun is reported
  // and the step's error is "host_stop_overran" with the overrunning step's name; a step after
  // an overrun is not started.
  std::optional<Error> Run(std::string_view name, Step step,
                           std::optional<Duration> limit = std::nullopt);

  // Ends when the budget does.
  const Context& context() const { return budget_.ctx; }
  // The step that overran, or empty.
  std::string Overran() const;

 private:
  Error OverranError() const;
  Error Overrun(std::string_view name);

  ScopedContext budget_;
  OverrunFn overran_fn_;
  mutable std::mutex mu_;
  std::string overran_;
  std::vector<std::jthread> steps_;
};

}  // namespace vantora::core
