// A route session owns a set of routes for as long as a tunnel runs. Starting it journals the
// routes before the first is installed and installs them as one transaction; closing it removes
// exactly the routes it installed and only then deletes the journal. While it runs, the live
// checks prove that the journal and the route table still say what the session did, without
// waiting behind a session that is busy.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/routes/bound_route.h"
#include "client/runtime/networkhost/routesteps/mutator.h"
#include "client/runtime/networkhost/routesteps/steps.h"

namespace vantora::networkhost::session {

// What a leased session holds of its route session: the right to close it.
class routeSessionCloser {
 public:
  virtual ~routeSessionCloser() = default;
  virtual routes::TransactionResult Close(const Context& ctx) = 0;
};

class RouteSession;

struct RouteSessionStart {
  std::unique_ptr<RouteSession> session;  // only when the start fully succeeded
  routes::TransactionReport report;
  Status error;
};

// A start refused in phase "prepare", before anything was read or written.
RouteSessionStart RefusedBeforeWriting(Error error);

// Journals the routes (schema 2 with a "planned" checkpoint each when every route names an
// interface GUID, schema 1 when none does) and installs them. Bad arguments, mixed GUID
// presence, invalid, duplicate or conflicting routes are refused with phase "prepare" before
// anything is written; a journal already on disk refuses the start with ErrRecoveryPending
// wrapped and stays as it was. `journal` must outlive the session.
RouteSessionStart StartRouteSession(const Context& ctx, recovery::RecoveryJournal* journal,
                                    const std::vector<routes::BoundRoute>& routes,
                                    std::shared_ptr<routes::RouteMutator> mutator);

class RouteSession : public routeSessionCloser {
 public:
  // Rolls every step back (in reverse order) and deletes the journal, but only while the journal
  // still describes exactly this session's routes (its state aside); otherwise nothing is
  // touched. A failed rollback marks the journal "recovery_required" and leaves the session open
  // so a later Close retries what remains. After a clean close, Close returns phase "closed"
  // without reading anything. The rollback runs on its own 15-second budget, not the caller's.
  routes::TransactionResult Close(const Context& ctx) override;

  // The journal on disk equals the session's record and every route is applied or kept.
  // ErrRecoveryBlocked at once when the session is busy, closed or not settled; ErrRecoveryStale
  // when the journal is gone or differs.
  Status checkActiveJournal(const Context& ctx);
  // Each journaled route is in the route table exactly once, as bound; else
  // ErrRouteOwnershipUncertain. ErrRecoveryBlocked at once when the session is busy or closed.
  Status checkActiveRoutes(const Context& ctx);

  // The session's copy of its journal record.
  recovery::RecoveryRecord Record() const;

 private:
  friend RouteSessionStart StartRouteSession(const Context&, recovery::RecoveryJournal*,
                                             const std::vector<routes::BoundRoute>&,
                                             std::shared_ptr<routes::RouteMutator>);
  RouteSession(recovery::RecoveryJournal* journal, std::shared_ptr<routes::RouteMutator> mutator,
               recovery::RecoveryRecord record);

  // Held by Close for its whole run; the live checks only try it.
  mutable std::mutex mu_;
  recovery::RecoveryJournal* const journal_;
  const std::shared_ptr<routes::RouteMutator> mutator_;
  // Shared with the checkpointed steps, which replace it after every checkpoint they write.
  const std::shared_ptr<recovery::RecoveryRecord> record_;
  std::vector<std::shared_ptr<routes::NetworkStep>> steps_;
  bool closed_ = false;
};

}  // namespace vantora::networkhost::session
