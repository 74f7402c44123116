/*
 * Runs probe steps on their own threads and collects their results in ResultSlots, which records
 * the order of arrival. Both races hand their tasks a cancellable child context and, on the way
 * out, cancel it and join the threads, because the tasks refer to locals of the function. An ended
 * caller context takes precedence over a probe result that is already there. The DNS lookup uses
 * no threads and works through its list of time budgets.
 */
#include "client/runtime/vuru/engine/health_race.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <thread>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {

// Results of tasks that finish in any order: one slot per task, so a finishing task never waits
// for the reader.
class ResultSlots {
 public:
  explicit ResultSlots(size_t n) : slots_(n) {}

  void Put(size_t i, Status status) {
    {
      std::lock_guard lock(cond_.mutex());
      // The slot is filled before its index joins order_, under one lock, so an index found in
      // order_ leads to a filled slot.
      slots_[i] = std::move(status);
      order_.push_back(i);
    }
    cond_.NotifyAll();
  }

  // Waits until more than `seen` results arrived or `ctx` ended; the number that arrived.
  size_t WaitBeyond(const Context& ctx, size_t seen) {
    // The wait's own result is dropped: when the context ends first, the count may still equal
    // `seen`, so callers look at the context or ignore the count.
    std::unique_lock lock(cond_.mutex());
    (void)cond_.Wait(lock, ctx, [&] { return order_.size() > seen; });
    return order_.size();
  }

  // The `n`-th result to arrive (0 the first).
  Status Arrived(size_t n) {
    // `n` must be below a count that WaitBeyond has returned; there is no range check.
    std::lock_guard lock(cond_.mutex());
    return *slots_[order_[n]];
  }

 private:
  ContextCondition cond_;
  std::vector<std::optional<Status>> slots_;
  std::vector<size_t> order_;
};

}  // namespace

VuruHealthPathResult vuruFreshHealthPath(const Context& ctx, const std::optional<std::string>& hint,
                                         const VuruResolveStep& resolve,
                                         const VuruHttpsStep& https) {
  if (auto err = ctx.Err()) return {"", *err};
  ScopedContext child = WithCancel(ctx);
  // Declared before the task and the guard below, so it is destroyed after the join and the task
  // never writes to a dead object.
  ResultSlots speculative(1);
  std::jthread task;
  if (hint) {
    task = std::jthread([&] { speculative.Put(0, https(child.ctx, *hint)); });
  }
  // Whatever way this returns, the speculative probe is told to stop before its task is joined.
  struct CancelFirst {
    CancelScope& scope;
    std::jthread& task;
    ~CancelFirst() {
      // Cancelling has to precede the join, which would otherwise wait for a probe nobody has told
      // to stop.
      scope.Cancel();
      if (task.joinable()) task.join();
    }
  } cancel_first{child.cancel, task};

  Result<std::vector<std::string>> resolved = resolve(ctx);
  const bool valid = resolved.has_value() && !resolved->empty() && !ctx.Done();

  if (hint) {
    // The hint may stand anywhere in the list: with .7 and .8 resolved, a hint of .8 is kept and a
    // hint of .99 is abandoned.
    const bool hint_resolved = valid && std::ranges::find(*resolved, *hint) != resolved->end();
    if (!hint_resolved) {
      child.cancel.Cancel();
      // Built on the background context, so the grace does not shrink with what is left of `ctx`.
      // It ends early once the probe reports; a slower probe is still joined on return.
      ScopedContext grace = WithTimeout(Context::Background(), kVuruSpeculativeGrace);
      (void)speculative.WaitBeyond(grace.ctx, 0);
    } else {
      (void)speculative.WaitBeyond(ctx, 0);
      if (auto err = ctx.Err()) return {"", *err};
      Status outcome = speculative.Arrived(0);
      // A failed hint falls through to the first resolved address, which is probed anew even if it
      // is the hint itself.
      if (outcome) return {*hint, OkStatus()};
    }
  }

  if (valid) {
    const std::string& first = resolved->front();
    Status outcome = https(ctx, first);
    if (auto err = ctx.Err()) return {"", *err};
    return {first, std::move(outcome)};
  }
  if (!resolved) {
    // An error that already carries a failure code goes out unchanged; another is wrapped as
    // vuru_dns_failed.
    if (auto code = VuruFailureCode(resolved.error()); code && !code->empty()) {
      return {"", resolved.error()};
    }
    return {"", probeFailure("vuru_dns_failed", resolved.error())};
  }
  // Reached when the lookup succeeded but the context has ended or the list was empty.
  if (auto err = ctx.Err()) return {"", *err};
  return {"", Error("vuru_dns_failed")};
}

Result<std::vector<std::string>> vuruLookupHealthDNS(const Context& ctx, bool startup,
                                                     const VuruResolveStep& lookup) {
  using std::chrono::milliseconds;
  static constexpr std::array<Duration, 3> kStartup = {milliseconds(100), milliseconds(200),
                                                       milliseconds(3000)};
  static constexpr std::array<Duration, 1> kSteady = {milliseconds(3000)};
  const std::span<const Duration> budgets =
      startup ? std::span<const Duration>(kStartup) : std::span<const Duration>(kSteady);
  for (size_t i = 0; i < budgets.size(); ++i) {
    if (auto err = ctx.Err()) return *err;
    ScopedContext attempt = WithTimeout(ctx, budgets[i]);
    Result<std::vector<std::string>> result = lookup(attempt.ctx);
    // The caller's end is tested before the attempt's, since it ends the attempt too and must not
    // lead to a retry.
    if (auto err = ctx.Err()) return *err;
    const bool own_deadline =
        !result && attempt.ctx.Done() && attempt.ctx.Err()->Is(kContextDeadlineExceeded);
    // Failures before the budget ran out return at once; a timeout moves on, so a start-up spends
    // at most 100 + 200 + 3000 ms of budget.
    if (result || !own_deadline || i + 1 == budgets.size()) return result;
  }
  return Error("vuru_dns_failed");  // not reached: the last budget always returns
}

Status vuruFirstHealthy(const Context& ctx, const std::vector<VuruProbePath>& paths) {
  if (auto err = ctx.Err()) return *err;
  // Without this the loop below would not run and an empty last_failure would be dereferenced.
  if (paths.empty()) return Error("vuru_https_failed");
  ScopedContext child = WithCancel(ctx);
  ResultSlots results(paths.size());
  std::vector<std::jthread> tasks;
  tasks.reserve(paths.size());
  struct CancelThenJoin {
    CancelScope& scope;
    std::vector<std::jthread>& tasks;
    ~CancelThenJoin() {
      scope.Cancel();
      // Destroying the jthreads joins them; this happens while `results` and `child` still exist,
      // as both were declared earlier.
      tasks.clear();
    }
  } cancel_then_join{child.cancel, tasks};
  for (size_t i = 0; i < paths.size(); ++i) {
    // `i` is captured by value because the loop changes it while earlier tasks may not have read
    // it yet.
    tasks.emplace_back([&, i] { results.Put(i, paths[i](child.ctx)); });
  }

  size_t seen = 0;
  std::optional<Error> last_failure;
  while (seen < paths.size()) {
    const size_t arrived = results.WaitBeyond(ctx, seen);
    if (auto err = ctx.Err()) return *err;
    // Several results may have arrived during one wait; they are taken in arrival order, so
    // last_failure ends as the latest one.
    for (; seen < arrived; ++seen) {
      Status outcome = results.Arrived(seen);
      if (outcome) return OkStatus();
      last_failure = outcome.error();
    }
  }
  return *last_failure;
}

}  // namespace vantora::vuru
