/*
 * Applies the DNS settings of one or two families as a unit. Input checks, the lifecycle lease,
 * the preparation of all steps and the first readiness round come before any change, so a failure
 * there is simply refused. From then on each failure goes through ChangeLoop, which undoes the
 * touched steps in reverse and reports what is left in the journals. Success needs every step
 * verified again after the last change and once more after the second readiness round.
 */
#include "client/runtime/networkhost/dns/apply_set.h"

#include <optional>
#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/plan.h"
#include "client/runtime/networkhost/dns/set_checks.h"

namespace vantora::networkhost::dns {
namespace {

using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryStale;

constexpr std::string_view kPhaseReadiness = "readiness";
constexpr std::string_view kPhaseApply = "apply";
constexpr std::string_view kPhaseVerify = "verify";
constexpr std::string_view kPhaseCommitted = "committed";
constexpr std::string_view kPhaseRollback = "rollback";

// For failures before the change loop starts: the phase stays at the one reached, and no rollback
// is tried.
DNSApplySetResult Refused(DNSApplySetReport report, std::string_view blocker, Error error) {
  report.Blocker = std::string(blocker);
  return {std::move(report), std::move(error)};
}

// One readiness call under its own deadline; a check that returns only after the deadline has
// passed counts as failed.
Status Ready(const Context& ctx, const DNSApplyReadiness& readiness, const DNSRecoveryScope& scope,
             const DNSApplyTarget& target) {
  ScopedContext bounded = WithTimeout(ctx, kDNSReadinessTimeout);
  const std::vector<netaddr::Address> servers = target.Servers;
  Status ready = readiness(bounded.ctx, scope, target.Recovery.Family, servers);
  // A check that says ready still fails if its context has expired or been cancelled by now, so a
  // late answer never counts.
  if (ready) return bounded.ctx.Check();
  return ready;
}

// The set after its first change: what to roll back and how far it got.
class ChangeLoop {
 public:
  // Keeps references only, so the report, targets and steps must outlive it. RollBack moves the
  // report out, which makes it the last call on the object.
  ChangeLoop(DNSApplySetReport& report, const std::vector<DNSApplyTarget>& targets,
             const std::vector<std::shared_ptr<DNSStep>>& steps)
      : report_(report), targets_(targets), steps_(steps) {}

  // Every target's journal as it should be before step `next` is applied: the earlier steps'
  // records exactly, nothing for the rest.
  std::optional<DNSSetBlock> JournalsAsExpected(size_t next) const {
    // With two targets and next = 1, the first journal must hold exactly step 0's record and the
    // second must be empty. With next = 0 both must be empty.
    for (size_t k = 0; k < targets_.size(); ++k) {
      Result<std::optional<DNSRecoveryRecord>> loaded = targets_[k].Recovery.Journal->Load();
      if (!loaded) return DNSSetBlock{"journal_unreadable", loaded.error()};
      const bool expected_present = k < next;
      if (loaded->has_value() != expected_present ||
          (expected_present && **loaded != steps_[k]->record())) {
        // A missing, altered or unexpected record means that something else wrote to the journal,
        // so the set must not build on it.
        return DNSSetBlock{"journal_changed", ErrRecoveryStale};
      }
    }
    return std::nullopt;
  }

  void Touched(size_t step) { touched_ = step + 1; }

  // Rolls back the touched steps, last first, under a deadline that the caller's cancellation
  // does not reach, then looks at every target's journal.
  DNSApplySetResult RollBack(std::string_view blocker, Error cause) {
    report_.Phase = std::string(kPhaseRollback);
    report_.Blocker = std::string(blocker);
    // Starts from the background context: a cancelled caller is one of the reasons to be here, and
    // its context would stop the undo as well.
    ScopedContext undo = WithTimeout(Context::Background(), kDNSApplyRollbackTimeout);
    // The cause goes in first, so it leads the joined error.
    std::vector<Error> errors{std::move(cause)};
    // Tests i and then decrements it, so the unsigned index visits touched_ - 1 down to 0 and the
    // loop is skipped when nothing was touched.
    for (size_t i = touched_; i-- > 0;) {
      if (Status s = steps_[i]->Rollback(undo.ctx); s) {
        ++report_.RolledBack;
      } else {
        // A failed undo is recorded and the loop goes on, so one family's failure doesn't leave
        // the other changed.
        errors.push_back(s.error());
      }
    }
    report_.RecoveryClear = true;
    // Looks at all targets, not just the touched ones: a stray journal of a family never reached
    // also keeps RecoveryClear false.
    for (const DNSApplyTarget& target : targets_) {
      Result<std::optional<DNSRecoveryRecord>> loaded = target.Recovery.Journal->Load();
      if (!loaded || loaded->has_value()) report_.RecoveryClear = false;
    }
    // A lone cause is returned as it is, without a join around it.
    Error joined = errors.size() == 1 ? errors.front() : Error::Join(std::move(errors));
    return {std::move(report_), std::move(joined)};
  }

 private:
  DNSApplySetReport& report_;
  const std::vector<DNSApplyTarget>& targets_;
  const std::vector<std::shared_ptr<DNSStep>>& steps_;
  size_t touched_ = 0;  // steps [0, touched_) are rolled back on failure
};

}  // namespace

// Steps are live objects for the caller and are left out of the JSON; the blocker appears only
// when set.
vantora::json::Writer DNSApplySetReportJSON(const DNSApplySetReport& report) {
  vantora::json::Writer w;
  w.Field("schema", report.Schema)
      .Field("scope", report.Scope)
      .Field("phase", report.Phase)
      .Field("applied", report.Applied)
      .Field("rolledBack", report.RolledBack)
      .Field("recoveryClear", report.RecoveryClear)
      .FieldOmitEmpty("blocker", report.Blocker);
  return w;
}

DNSApplySetResult ApplyDNSSet(const Context& ctx, const DNSRecoveryScope& scope,
                              const std::vector<DNSApplyTarget>& given,
                              const DNSApplyReadiness& readiness, const DNSAcquire& acquire) {
  DNSApplySetReport report;
  if (!validDNSRecoveryScope(scope) || given.empty() || given.size() > 2 || !readiness ||
      !acquire) {
    return Refused(std::move(report), "dns_apply_configuration_invalid", ErrRecoveryInvalid);
  }
  // A copy of its own, so a caller's callback that alters the original list can't change the set
  // halfway through.
  const std::vector<DNSApplyTarget> targets = given;
  std::vector<DNSRecoveryTarget> recovery;
  for (const DNSApplyTarget& target : targets) recovery.push_back(target.Recovery);
  if (!validDNSTargets(recovery, /*need_mutator=*/true)) {
    return Refused(std::move(report), "dns_apply_targets_invalid", ErrRecoveryInvalid);
  }
  if (std::optional<Error> done = ctx.Err()) return Refused(std::move(report), "cancelled", *done);
  DNSRelease release;
  if (std::optional<DNSSetBlock> block = acquireSetLifecycle(ctx, acquire, release)) {
    return Refused(std::move(report), block->blocker, block->error);
  }
  // Releases the lease on every return below. The rollback runs before that, so the undo is still
  // covered by the lease.
  ReleaseOnExit released(std::move(release));

  // Prepare: nothing is written.
  std::vector<std::shared_ptr<DNSStep>> steps;
  for (const DNSApplyTarget& target : targets) {
    const DNSRecoveryTarget& t = target.Recovery;
    // Names the interface and family to read; the automatic origin and empty server list are only
    // fillers.
    const DNSConfiguration selector{scope.InterfaceID, scope.InterfaceIndex, t.Family,
                                    std::string(kOriginAutomatic), {}};
    Result<DNSConfiguration> before = t.Mutator->ReadDNS(ctx, selector);
    if (!before) return Refused(std::move(report), "dns_snapshot_unavailable", before.error());
    // The answer must be about the interface and family asked for, or the plan would record
    // another setting as the one to restore.
    if (!sameDNSIdentity(*before, selector)) {
      return Refused(std::move(report), "dns_scope_conflict", ErrDNSOwnershipConflict);
    }
    Result<DNSOwnershipPlan> plan = BuildDNSOwnershipPlan(*before, target.Servers);
    if (!plan) return Refused(std::move(report), "dns_plan_invalid", plan.error());
    auto step = std::make_shared<DNSStep>(
        t.Mutator, t.Journal,
        DNSRecoveryRecord{2, scope.TransactionID, std::move(*plan), std::string(kStageIntent)});
    // Both families are prepared before either is changed, so a problem with the second is found
    // while a plain refusal is still enough.
    if (Status s = step->Prepare(ctx); !s) {
      return Refused(std::move(report), "dns_prepare_failed", s.error());
    }
    steps.push_back(std::move(step));
  }

  // Readiness: still nothing changed, so a failure needs no rollback.
  report.Phase = std::string(kPhaseReadiness);
  for (const DNSApplyTarget& target : targets) {
    if (Status s = Ready(ctx, readiness, scope, target); !s) {
      return Refused(std::move(report), "dns_resolver_not_ready", s.error());
    }
  }

  ChangeLoop loop(report, targets, steps);
  for (size_t j = 0; j < steps.size(); ++j) {
    // In the first round nothing is touched yet, so a cancel here reports phase "rollback" with
    // RolledBack 0.
    if (std::optional<Error> done = ctx.Err()) return loop.RollBack("cancelled", *done);
    if (std::optional<DNSSetBlock> block = loop.JournalsAsExpected(j)) {
      return loop.RollBack(block->blocker, block->error);
    }
    report.Phase = std::string(kPhaseApply);
    // Listed before it is applied, so a half-done Apply is rolled back too.
    loop.Touched(j);
    if (Status s = steps[j]->Apply(ctx); !s) return loop.RollBack("dns_apply_failed", s.error());
    // Counts only completed Applies. If the second one fails, Applied is 1 while RolledBack can
    // reach 2, because the failed step is undone too.
    ++report.Applied;
    report.Phase = std::string(kPhaseVerify);
    if (Status s = steps[j]->Verify(ctx); !s) return loop.RollBack("dns_verify_failed", s.error());
  }

  auto verify_all = [&]() -> Status {
    for (const auto& step : steps) {
      if (Status s = step->Verify(ctx); !s) return s;
    }
    return OkStatus();
  };
  // The first family was last verified before the second was changed, so both are checked together
  // here.
  if (Status s = verify_all(); !s) return loop.RollBack("dns_verify_failed", s.error());
  for (const DNSApplyTarget& target : targets) {
    if (Status s = Ready(ctx, readiness, scope, target); !s) {
      return loop.RollBack("dns_post_apply_probe_failed", s.error());
    }
  }
  // The probes take time in which a setting can change, so the commit rests on a check made after
  // them.
  if (Status s = verify_all(); !s) return loop.RollBack("dns_verify_failed", s.error());
  report.Phase = std::string(kPhaseCommitted);
  // RollBack must not run after this move, since the loop refers to the same vector.
  report.Steps = std::move(steps);
  return {std::move(report), OkStatus()};
}

}  // namespace vantora::networkhost::dns
