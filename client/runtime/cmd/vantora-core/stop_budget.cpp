/*
 * Runs stop steps for a caller that blocks until the step reports or the shared budget ends. Each
 * step's thread and the caller meet in a StepOutcome guarded by its condition's mutex. An overrun
 * stores the step's name, and from then on that name makes Run return the same error without
 * starting anything.
 */
#include "client/runtime/cmd/vantora-core/stop_budget.h"

#include <memory>
#include <mutex>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/guard/guarded_call.h"

namespace vantora::core {
namespace {

// A step's end as the stopping thread sees it.
struct StepOutcome {
  ContextCondition cond;
  bool done = false;
  std::optional<Error> error;
};

}  // namespace

StopBudget::StopBudget(Clock& clock, Duration budget, OverrunFn overran)
    : budget_(WithTimeout(Context::Background(clock), budget)), overran_fn_(std::move(overran)) {}

// Destroying a jthread joins it, so this blocks until the last step has returned, while the other
// members are still alive.
StopBudget::~StopBudget() { steps_.clear(); }

std::string StopBudget::Overran() const {
  std::lock_guard lock(mu_);
  return overran_;
}

Error StopBudget::OverranError() const {
  return Error::WithText(std::string(kHostStopOverran),
                         std::string(kHostStopOverran) + ": step=" + Overran());
}

std::optional<Error> StopBudget::Run(std::string_view name, Step step,
                                     std::optional<Duration> limit) {
  if (!Overran().empty()) return OverranError();
  if (budget_.ctx.Done()) return Overrun(name);
  auto outcome = std::make_shared<StepOutcome>();
  ScopedContext step_ctx = limit ? WithTimeout(budget_.ctx, *limit) : WithCancel(budget_.ctx);
  // The thread shares ownership of the outcome and holds its own step, context and name, because
  // Run can return on an overrun while the step is still running.
  steps_.emplace_back(
      [outcome, step = std::move(step), ctx = step_ctx.ctx, name = std::string(name)] {
        // A step that throws ends like one that failed; the stop goes on with the next.
        Result<std::optional<Error>> result =
            GuardedCall("host.stop." + name, "host_stop_step_unconfirmed", step, ctx);
        std::lock_guard lock(outcome->cond.mutex());
        outcome->error = result ? std::move(*result) : std::optional<Error>(result.error());
        outcome->done = true;
        outcome->cond.NotifyAll();
      });
  bool done = false;
  std::optional<Error> error;
  {
    std::unique_lock lock(outcome->cond.mutex());
    // Waits on the budget, not on the step's own limit: a step limited to 60 s of a 100 s budget
    // that ignores its context is waited for until the 100 s are up.
    done = outcome->cond.Wait(lock, budget_.ctx, [&] { return outcome->done; });
    error = outcome->error;
  }
  if (done) return error;
  return Overrun(name);
}

Error StopBudget::Overrun(std::string_view name) {
  {
    // The lock must end before OverranError, which takes the same non-recursive mutex again
    // through Overran.
    std::lock_guard lock(mu_);
    overran_ = std::string(name);
  }
  Error overran = OverranError();
  if (overran_fn_) overran_fn_(overran);
  return overran;
}

}  // namespace vantora::core
