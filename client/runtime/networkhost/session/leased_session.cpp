/*
 * Runs the life of a leased route session: one renewal on the caller's thread, then a thread that
 * renews until it fails or is cancelled, closes the route session and fires the done signal.
 * Session and thread share a State object, and the done signal orders their use of it: the error
 * is read, and the routes are closed a second time, once it has fired. Close and the destructor
 * both begin by cancelling the task.
 */
#include "client/runtime/networkhost/session/leased_session.h"

#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/routes/errors.h"

namespace vantora::networkhost::session {
namespace {

// The close a task or a failed start makes: on the session's own rollback budget.
Status CloseRoutes(RouteSession& routes, Clock& clock) {
  return routes.Close(Context::Background(clock)).error;
}

// The first failure leads the joined error; the result is empty when neither step failed.
std::optional<Error> JoinFailures(std::optional<Error> first, const Status& second) {
  if (second) return first;
  if (!first) return second.error();
  return Error::Join(*first, second.error());
}

}  // namespace

LeasedSessionStart startLeasedSession(const Context& ctx,
                                      std::shared_ptr<LeasedRouteMutator> mutator,
                                      std::unique_ptr<RouteSession> routes, Duration interval) {
  if (mutator == nullptr || routes == nullptr || interval <= Duration::zero()) {
    return {.session = nullptr, .error = routes::ErrRoutePlanInvalid};
  }
  if (Status renewed = mutator->Renew(ctx); !renewed) {
    std::optional<Error> failure = JoinFailures(renewed.error(), CloseRoutes(*routes, ctx.clock()));
    return {.session = nullptr, .error = *failure};
  }
  auto state = std::make_shared<LeasedSession::State>();
  state->routes = std::move(routes);
  state->mutator = std::move(mutator);
  // Only the session ends the task; the caller's cancellation does not reach it.
  ScopedContext task = WithCancel(Context::Background(ctx.clock()));
  std::unique_ptr<LeasedSession> session(new LeasedSession(state, std::move(task)));
  return {.session = std::move(session), .error = OkStatus()};
}

LeasedSession::LeasedSession(std::shared_ptr<State> state, ScopedContext task)
    : state_(std::move(state)), task_(std::move(task)) {
  // The thread owns a share of the state and a copy of the context, so it uses nothing of the
  // session object itself.
  thread_ = std::thread([state = state_, ctx = task_.ctx] {
    std::optional<Error> failure;
    // An error seen after the task was cancelled counts as the normal end of the loop, not as a
    // failure.
    if (Status s = state->mutator->RunRenewals(ctx); !s && !ctx.Done()) failure = s.error();
    // Err reads this field without a lock, so it must be complete before the signal fires.
    state->err = JoinFailures(std::move(failure), CloseRoutes(*state->routes, ctx.clock()));
    state->done.Fire();
  });
}

LeasedSession::~LeasedSession() {
  // Without the cancel the join would wait for as long as renewals succeed.
  task_.cancel.Cancel();
  if (thread_.joinable()) thread_.join();
}

std::optional<Error> LeasedSession::Err() const {
  if (!state_->done.Fired()) return std::nullopt;
  return state_->err;
}

routes::TransactionResult LeasedSession::Close(const Context& ctx) {
  task_.cancel.Cancel();
  // Waiting for the task first keeps its close and the one below from overlapping.
  if (Status waited = state_->done.Wait(ctx); !waited) {
    routes::TransactionResult result;
    result.report.Phase = std::string(routes::kPhaseRollback);
    result.error = waited.error();
    return result;
  }
  return state_->routes->Close(ctx);
}

Status LeasedSession::Checked(const Context& ctx, Status (RouteSession::*check)(const Context&)) {
  if (state_->done.Fired()) return journal::ErrRecoveryBlocked;
  if (Status s = ((*state_->routes).*check)(ctx); !s) return s;
  // The task may have ended while the check ran; a pass would then describe routes already closed,
  // so it is dropped.
  if (state_->done.Fired()) return journal::ErrRecoveryBlocked;
  return ctx.Check();
}

Status LeasedSession::checkActiveJournal(const Context& ctx) {
  return Checked(ctx, &RouteSession::checkActiveJournal);
}

Status LeasedSession::checkActiveRoutes(const Context& ctx) {
  return Checked(ctx, &RouteSession::checkActiveRoutes);
}

}  // namespace vantora::networkhost::session
