/*
 * Puts a set of routes into the system's table as one journaled transaction and later takes them
 * out again. A start validates its input, builds the recovery record, makes one step per route and
 * hands record and steps to executeWithRecovery; the caller gets a session only if that run
 * succeeds. Closing compares the journal on disk with the record in memory, then rolls the steps
 * back and clears the journal. Checkpointed steps share the session's record, so what they write
 * also shows in later comparisons. One mutex guards that record and the closed flag once the
 * session is handed out.
 */
#include "client/runtime/networkhost/session/route_session.h"

#include <string>
#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/recovery_id.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/routes/classify.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/networkhost/session/live_rules.h"

namespace vantora::networkhost::session {
namespace {

// Two routes to one destination cannot both be the host's, whatever their interfaces.
bool SharesADestination(const std::vector<routes::BoundRoute>& routes) {
  for (size_t i = 0; i < routes.size(); ++i) {
    for (size_t j = i + 1; j < routes.size(); ++j) {
      if (routes[i].Route.Destination == routes[j].Route.Destination) return true;
    }
  }
  return false;
}

}  // namespace

RouteSessionStart RefusedBeforeWriting(Error error) {
  return {.session = nullptr,
          .report = {.Phase = std::string(routes::kPhasePrepare)},
          .error = std::move(error)};
}

RouteSessionStart StartRouteSession(const Context& ctx, recovery::RecoveryJournal* route_journal,
                                    const std::vector<routes::BoundRoute>& routes,
                                    std::shared_ptr<routes::RouteMutator> mutator) {
  if (route_journal == nullptr || mutator == nullptr || routes.empty()) {
    return RefusedBeforeWriting(journal::ErrRecoveryInvalid);
  }
  // Run for its error alone; the mutations it returns are dropped.
  if (Result<std::vector<routes::RouteMutation>> checked = routes::ClassifyRouteChanges(routes, {});
      !checked) {
    return RefusedBeforeWriting(checked.error());
  }
  if (SharesADestination(routes)) return RefusedBeforeWriting(routes::ErrRouteConflict);
  Result<std::string> id = journal::NewRecoveryID();
  if (!id) return RefusedBeforeWriting(id.error());

  recovery::RecoveryRecord record;
  record.id = std::move(*id);
  record.state = std::string(recovery::kStateActive);
  record.created_at = recovery::JournalTime::FromWall(ctx.clock().Now());
  size_t with_identity = 0;
  // Copied by value, so the record gets the normalised ID while the caller's routes stay as given.
  // An ID that normalises to empty counts as missing.
  for (routes::BoundRoute route : routes) {
    route.InterfaceID = inventory::normalizeInterfaceID(route.InterfaceID);
    if (!route.InterfaceID.empty()) ++with_identity;
    record.routes.push_back(std::move(route));
  }
  // With three routes, a count of 0 gives the plain schema, 3 the checkpointed one, and 1 or 2 is
  // refused.
  if (with_identity == 0) {
    record.schema = recovery::RecoverySchema;
  } else if (with_identity == routes.size()) {
    record.schema = recovery::RecoveryCheckpointSchema;
    // Pushed in route order, so checkpoint i belongs to route i; the steps below are given that
    // same index.
    for (const routes::BoundRoute& route : record.routes) {
      record.checkpoints.push_back({route.InterfaceID, std::string(recovery::kStagePlanned)});
    }
  } else {
    return RefusedBeforeWriting(journal::ErrRecoveryInvalid);
  }

  // Uses `new` because the constructor is private and std::make_unique could not reach it. The
  // local record is moved from here, so the code below reads session->record_ instead.
  std::unique_ptr<RouteSession> session(
      new RouteSession(route_journal, mutator, std::move(record)));
  auto writer = std::make_shared<routes::journalCheckpointWriter>(*route_journal);
  for (size_t i = 0; i < session->record_->routes.size(); ++i) {
    std::unique_ptr<routes::RouteStep> step =
        routes::NewRouteStep(mutator, session->record_->routes[i]);
    if (session->record_->schema == recovery::RecoveryCheckpointSchema) {
      session->steps_.push_back(std::make_shared<routes::checkpointRouteStep>(
          std::move(step), writer, session->record_, i));
    } else {
      session->steps_.push_back(std::move(step));
    }
  }
  // The steps update the shared record during this run without mu_, which holds only because
  // nobody else has the session yet.
  routes::TransactionResult run =
      routes::executeWithRecovery(ctx, route_journal, *session->record_, session->steps_);
  // A Status tests true when it is Ok, so this is the failure branch.
  if (!run.error) return {.session = nullptr, .report = std::move(run.report), .error = run.error};
  return {.session = std::move(session), .report = std::move(run.report), .error = OkStatus()};
}

RouteSession::RouteSession(recovery::RecoveryJournal* journal,
                           std::shared_ptr<routes::RouteMutator> mutator,
                           recovery::RecoveryRecord record)
    : journal_(journal),
      mutator_(std::move(mutator)),
      record_(std::make_shared<recovery::RecoveryRecord>(std::move(record))) {}

// Copies under the mutex, since steps rewrite the shared record during a Close. A call made
// meanwhile waits until that Close ends.
recovery::RecoveryRecord RouteSession::Record() const {
  std::lock_guard lock(mu_);
  return *record_;
}

routes::TransactionResult RouteSession::Close(const Context& ctx) {
  std::lock_guard lock(mu_);
  routes::TransactionResult result;
  result.report.Phase = std::string(routes::kPhaseRollback);
  if (closed_) {
    result.report.Phase = std::string(routes::kPhaseClosed);
    return result;
  }

  // Act only while the journal still describes exactly this session's routes.
  Result<std::optional<recovery::RecoveryRecord>> loaded = journal_->Load();
  if (!loaded) {
    result.error = loaded.error();
    return result;
  }
  if (!loaded->has_value()) {
    result.error = journal::ErrRecoveryInvalid;
    return result;
  }
  recovery::RecoveryRecord on_disk = std::move(**loaded);
  if (on_disk.id != record_->id) {
    result.error = journal::ErrRecoveryIDMismatch;
    return result;
  }
  // Takes the state out of the comparison, in the local copy only. A journal already marked for
  // recovery while memory still says active therefore does not stop a retry.
  on_disk.state = record_->state;
  if (on_disk != *record_) {
    result.error = journal::ErrRecoveryInvalid;
    return result;
  }

  // The caller may be closing because it was cancelled; the rollback still gets its full budget.
  ScopedContext rollback = WithTimeout(Context::Background(ctx.clock()), routes::kRollbackTimeout);
  std::vector<Error> failures;
  // Goes on after a failure, so one stuck route does not keep the others installed. A retry calls
  // every step again, including those already undone, so a step's Rollback must bear being
  // repeated.
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    const std::string name = (*step)->Name();
    if (Status s = (*step)->Rollback(rollback.ctx); !s) {
      result.report.RollbackError.push_back(name + ": " + s.error().Text());
      // The report gets plain text, while this wrapped error keeps the original's code for callers
      // to match.
      failures.push_back(Error::Wrap("rollback " + name + ": ", s.error()));
    } else {
      result.report.RolledBack.push_back(name);
    }
  }

  if (!failures.empty()) {
    result.report.Phase = std::string(routes::kPhaseRecoveryRequired);
    // Runs on what is left of the rollback's time budget. Memory takes the new state only once the
    // marking has succeeded.
    if (Status marked = journal_->MarkRequired(rollback.ctx, *record_); !marked) {
      failures.push_back(marked.error());
    } else {
      record_->state = std::string(recovery::kStateRecoveryRequired);
    }
    result.error = Error::Join(std::move(failures));
    return result;
  }
  // If clearing fails, closed_ stays false and the phase stays at rollback, so a later Close goes
  // through the whole sequence again.
  if (Status cleared = journal_->Clear(record_->id); !cleared) {
    result.error = Error::Wrap("clear recovery journal: ", cleared.error());
    return result;
  }
  closed_ = true;
  result.report.Phase = std::string(routes::kPhaseClosed);
  return result;
}

Status RouteSession::checkActiveJournal(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return s;
  // The order of the `||` matters: closed_ is read only with the lock held. A Record call or
  // another live check holding the mutex also yields ErrRecoveryBlocked, not just a Close.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || closed_) return journal::ErrRecoveryBlocked;
  if (Status s = CheckRecordSettled(*record_); !s) return s;
  Result<std::optional<recovery::RecoveryRecord>> loaded = journal_->Load();
  if (!loaded) return loaded.error();
  if (Status s = CheckJournalUnchanged(*loaded, *record_); !s) return s;
  // Checked again because ctx may have ended during the load, and a cancelled check must not
  // report success.
  return ctx.Check();
}

Status RouteSession::checkActiveRoutes(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return s;
  std::unique_lock lock(mu_, std::try_to_lock);
  // A session whose routes carry no interface IDs is blocked here too, as is one left in recovery
  // by a failed Close.
  if (!lock.owns_lock() || closed_ || mutator_ == nullptr ||
      record_->schema != recovery::RecoveryCheckpointSchema ||
      record_->state != recovery::kStateActive) {
    return journal::ErrRecoveryBlocked;
  }
  // The mutex stays held meanwhile, so a Close arriving now cannot remove routes while the table
  // is being read.
  Result<std::vector<inventory::ExistingRoute>> table = mutator_->SnapshotRoutes(ctx);
  if (!table) return table.error();
  if (Status s = CheckRoutesPresentOnce(record_->routes, *table); !s) return s;
  return ctx.Check();
}

}  // namespace vantora::networkhost::session
