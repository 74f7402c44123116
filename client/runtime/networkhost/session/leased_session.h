// A route session whose routes are leased: a background task renews them on the leasing
// mutator's interval until the owner closes the session or a renewal fails (a route vanished,
// or another party changed it). Either way the task then closes the route session, which
// removes the routes and deletes the journal, and signals Done with the reason in Err.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/routesteps/steps.h"
#include "client/runtime/networkhost/session/leased_mutator.h"
#include "client/runtime/networkhost/session/live_check.h"
#include "client/runtime/networkhost/session/route_session.h"

namespace vantora::networkhost::session {

class LeasedSession;

struct LeasedSessionStart {
  std::unique_ptr<LeasedSession> session;
  Status error;
};

// Renews once at once, then starts the renewal task. A missing mutator or route session, or a
// non-positive interval, gives ErrRoutePlanInvalid. When the first renewal fails the route
// session is closed (on its own budget, not the caller's) and the result is the renewal error
// joined with any close error. The task never depends on `ctx`.
LeasedSessionStart startLeasedSession(const Context& ctx,
                                      std::shared_ptr<LeasedRouteMutator> mutator,
                                      std::unique_ptr<RouteSession> routes, Duration interval);

class LeasedSession : public activeRecoveryChecks {
 public:
  LeasedSession(const LeasedSession&) = delete;
  LeasedSession& operator=(const LeasedSession&) = delete;
  // Stops the task and waits for it, so the routes are closed before the session goes away.
  ~LeasedSession() override;

  // Stops renewing and waits for the task's close; then closes the route session again with
  // `ctx` (phase "closed" after a clean close, a retry of what remains after a failed one). When
  // `ctx` ends first: phase "rollback" and its error, and the task finishes the close by itself.
  routes::TransactionResult Close(const Context& ctx);

  // Fired once the task has ended, its close of the route session included.
  const DoneSignal& Done() const { return state_->done; }
  // The task's result: the renewal failure joined with any close error; nothing after a clean
  // close. Meaningful once Done fired.
  std::optional<Error> Err() const;

  // The route session's live checks, while renewal still runs; ErrRecoveryBlocked once it
  // stopped, before or during the check.
  Status checkActiveJournal(const Context& ctx) override;
  Status checkActiveRoutes(const Context& ctx) override;

 private:
  friend LeasedSessionStart startLeasedSession(const Context&, std::shared_ptr<LeasedRouteMutator>,
                                               std::unique_ptr<RouteSession>, Duration);
  struct State {
    std::unique_ptr<RouteSession> routes;
    std::shared_ptr<LeasedRouteMutator> mutator;
    DoneSignal done;
    std::optional<Error> err;  // written before done fires
  };
  LeasedSession(std::shared_ptr<State> state, ScopedContext task);
  Status Checked(const Context& ctx, Status (RouteSession::*check)(const Context&));

  std::shared_ptr<State> state_;
  ScopedContext task_;
  std::thread thread_;
};

}  // namespace vantora::networkhost::session
