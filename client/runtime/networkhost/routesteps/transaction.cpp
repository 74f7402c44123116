// The network step transaction and its guarded form that journals the routes first.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/routesteps/steps.h"

namespace vantora::networkhost::routes {
namespace {

using StepList = std::vector<std::shared_ptr<NetworkStep>>;

// Undoes the completed steps in reverse order, every one whatever the others do, under a context
// of its own: the caller's may have ended, which is often why the rollback runs.
TransactionResult RollBack(const Context& ctx, const StepList& completed, const Error& cause,
                           TransactionReport report) {
  report.Phase = std::string(kPhaseRollback);
  // Takes over the caller's clock but not its cancellation. The timeout is one budget shared by
  // all the steps, not a fresh one for each.
  ScopedContext rollback = WithTimeout(Context::Background(ctx.clock()), kRollbackTimeout);
  // The cause goes in first, so it leads the joined error; a size of one after the loop means that
  // no rollback failed.
  std::vector<Error> errors{cause};
  for (auto it = completed.rbegin(); it != completed.rend(); ++it) {
    const std::string name = (*it)->Name();
    if (Status undone = (*it)->Rollback(rollback.ctx); !undone) {
      report.RollbackError.push_back(name + ": " + undone.error().Text());
      errors.push_back(Error::Wrap("rollback " + name + ": ", undone.error()));
    } else {
      report.RolledBack.push_back(name);
    }
  }
  // Set even when some rollbacks failed, so a caller must also look at RollbackError to know
  // whether everything was undone.
  report.Phase = std::string(kPhaseRolledBack);
  if (errors.size() == 1) return {std::move(report), cause};
  return {std::move(report), Error::Join(std::move(errors))};
}

}  // namespace

vantora::json::Writer TransactionReportJSON(const TransactionReport& report) {
  vantora::json::Writer w;
  w.Field("phase", report.Phase);
  if (!report.Applied.empty()) w.Field("applied", nlohmann::json(report.Applied));
  if (!report.RolledBack.empty()) w.Field("rolledBack", nlohmann::json(report.RolledBack));
  if (!report.RollbackError.empty()) {
    w.Field("rollbackErrors", nlohmann::json(report.RollbackError));
  }
  return w;
}

// The first loop finishes before the second starts, so each Prepare sees the state before any step
// of the list was applied, and a refusal there needs no rollback.
TransactionResult Execute(const Context& ctx, const StepList& steps) {
  TransactionReport report{.Phase = std::string(kPhasePrepare)};
  for (size_t i = 0; i < steps.size(); ++i) {
    // Checked for the whole list here, which lets the second loop use the pointers freely. The
    // number counts from zero: {a, nullptr} gives "network step 1 is nil".
    if (!steps[i]) return {report, Error("network step " + std::to_string(i) + " is nil")};
    if (Status live = ctx.Check(); !live) return {report, live.error()};
    if (Status prepared = steps[i]->Prepare(ctx); !prepared) {
      return {report, Error::Wrap("prepare " + steps[i]->Name() + ": ", prepared.error())};
    }
  }
  report.Phase = std::string(kPhaseApply);
  StepList completed;
  for (const auto& step : steps) {
    // The current step is not in completed yet, so an ended context undoes just the steps before
    // it.
    if (Status live = ctx.Check(); !live) {
      return RollBack(ctx, completed, live.error(), std::move(report));
    }
    // Listed before Apply runs, so a step that fails half-way is undone too.
    completed.push_back(step);
    const std::string name = step->Name();
    if (Status applied = step->Apply(ctx); !applied) {
      return RollBack(ctx, completed, Error::Wrap("apply " + name + ": ", applied.error()),
                      std::move(report));
    }
    // Recorded ahead of Verify, so a step whose check fails appears in both Applied and
    // RolledBack.
    report.Applied.push_back(name);
    report.Phase = std::string(kPhaseVerify);
    if (Status verified = step->Verify(ctx); !verified) {
      return RollBack(ctx, completed, Error::Wrap("verify " + name + ": ", verified.error()),
                      std::move(report));
    }
    report.Phase = std::string(kPhaseApply);
  }
  report.Phase = std::string(kPhaseCommitted);
  return {std::move(report), OkStatus()};
}

TransactionResult executeWithRecovery(const Context& ctx, recovery::RecoveryJournal* journal,
                                      recovery::RecoveryRecord& record, const StepList& steps) {
  TransactionReport refused{.Phase = std::string(kPhasePrepare)};
  if (journal == nullptr) return {refused, journal::ErrRecoveryInvalid};
  // Checked before Begin, so a record that fails validation is not written to the journal.
  if (Status valid = recovery::validateRecoveryRecord(record); !valid) {
    return {refused, valid.error()};
  }
  // Written before any step runs, so a crash midway leaves a record to recover from. When Begin
  // refuses, the journal is not cleared, as it may belong to an earlier session.
  if (Status begun = journal->Begin(record); !begun) {
    return {refused, Error::Wrap("write recovery journal: ", begun.error())};
  }
  TransactionResult result = Execute(ctx, steps);
  // A Status is true on success, so this is the successful exit, and the journal stays in place
  // while the routes are in use.
  if (result.error) return result;
  const Error failure = result.error.error();
  // The rolled_back phase alone proves nothing, because RollBack reports it after failed rollbacks
  // too; the error list must be empty as well.
  const bool nothing_left =
      result.report.Phase == kPhasePrepare ||
      (result.report.Phase == kPhaseRolledBack && result.report.RollbackError.empty());
  if (nothing_left) {
    // If clearing fails, the report still says that the steps were undone; only the error grows,
    // with the original failure first.
    if (Status cleared = journal->Clear(record.id); !cleared) {
      result.error = Error::Join(failure, Error::Wrap("clear recovery journal: ", cleared.error()));
    }
    return result;
  }
  if (Status marked = journal->MarkRequired(ctx, record); !marked) {
    result.error = Error::Join(failure, Error::Wrap("mark recovery journal: ", marked.error()));
    return result;
  }
  // Reached only once the journal has accepted the mark.
  record.state = std::string(recovery::kStateRecoveryRequired);
  return result;
}

}  // namespace vantora::networkhost::routes
