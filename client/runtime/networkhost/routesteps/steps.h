// Route changes as a transaction of reversible network steps: every step is prepared before any
// is applied, each applied step is verified at once, and on the first failure the steps already
// touched are undone in reverse order. A route step installs and removes one route through a
// route mutator and never removes a route it cannot prove it added; the checkpointed route step
// journals each stage of its route before and after it acts, so recovery after a crash knows how
// far each route got.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/routes/bound_route.h"
#include "client/runtime/networkhost/routesteps/mutator.h"

namespace vantora::networkhost::routes {

inline constexpr std::string_view kRouteMutatorUnavailable = "route_mutator_unavailable";
inline constexpr std::string_view kRouteStepNotPrepared = "route_step_not_prepared";
inline constexpr std::string_view kRoutePostconditionFailed = "route_postcondition_failed";
inline constexpr std::string_view kRouteCleanupUnconfirmed = "route_cleanup_unconfirmed";

// Where a transaction or a close ended.
inline constexpr std::string_view kPhasePrepare = "prepare";
inline constexpr std::string_view kPhaseApply = "apply";
inline constexpr std::string_view kPhaseVerify = "verify";
inline constexpr std::string_view kPhaseCommitted = "committed";
inline constexpr std::string_view kPhaseRollback = "rollback";
inline constexpr std::string_view kPhaseRolledBack = "rolled_back";
inline constexpr std::string_view kPhaseRecoveryRequired = "recovery_required";
inline constexpr std::string_view kPhaseClosed = "closed";

// How long the rollback of a failed transaction may take; it does not end with the caller's
// context, whose cancellation may well be why it runs.
inline constexpr Duration kRollbackTimeout = std::chrono::seconds(15);

// One reversible change.
class NetworkStep {
 public:
  virtual ~NetworkStep() = default;
  // Makes the change.
  virtual Status Apply(const Context& ctx) = 0;
  // The step's name in reports and messages.
  virtual std::string Name() const = 0;
  // Reads the current state and decides what Apply will do; changes nothing.
  virtual Status Prepare(const Context& ctx) = 0;
  // Undoes what this step changed; safe to call again after success.
  virtual Status Rollback(const Context& ctx) = 0;
  // Proves that the change is in place.
  virtual Status Verify(const Context& ctx) = 0;
};

struct TransactionReport {
  std::string Phase{};
  std::vector<std::string> Applied{};     // steps whose Apply succeeded, in order
  std::vector<std::string> RolledBack{};  // steps whose Rollback succeeded, in rollback order
  // "<step name>: <message>" per failed Rollback.
  std::vector<std::string> RollbackError{};

  friend bool operator==(const TransactionReport&, const TransactionReport&) = default;
};

// {"phase","applied","rolledBack","rollbackErrors"}; the lists left out when empty.
vantora::json::Writer TransactionReportJSON(const TransactionReport& report);

struct TransactionResult {
  TransactionReport report{};
  Status error{};
};

// Runs the steps as one transaction. A missing step gives "network step N is nil", a failing
// Prepare "prepare <name>: <cause>", both with phase "prepare" and nothing rolled back. A failing
// Apply ("apply <name>: <cause>"), Verify ("verify <name>: <cause>") or an ended context rolls
// back every step whose Apply was called, the failing one included, in reverse order; the error
// is the cause joined with "rollback <name>: <cause>" per failed rollback.
TransactionResult Execute(const Context& ctx,
                          const std::vector<std::shared_ptr<NetworkStep>>& steps);

// One route owned by one step.
class RouteStep : public NetworkStep {
 public:
  RouteStep(std::shared_ptr<RouteMutator> mutator, BoundRoute route);

  Status Apply(const Context& ctx) override;
  // "route:" and the destination prefix, e.g. route:0.0.0.0/1.
  std::string Name() const override;
  Status Prepare(const Context& ctx) override;
  // Deletes the route only when this step's add reported success; a present route it did not add
  // gives ErrRouteOwnershipUncertain and stays.
  Status Rollback(const Context& ctx) override;
  Status Verify(const Context& ctx) override;

  const BoundRoute& Route() const { return route_; }
  bool Prepared() const { return prepared_; }
  bool Kept() const { return keep_; }
  bool Attempted() const { return attempted_; }
  bool Added() const { return added_; }
  bool RolledBack() const { return rolled_back_; }

 private:
  // Whether a row with the route's identity and a matching GUID is in a fresh snapshot; a row
  // with the identity and another GUID gives ErrInterfaceIdentityUnavailable.
  Result<bool> Present(const Context& ctx);

  std::shared_ptr<RouteMutator> mutator_;
  BoundRoute route_;
  bool prepared_ = false;
  bool keep_ = false;
  bool attempted_ = false;
  bool added_ = false;
  bool rolled_back_ = false;
};

std::unique_ptr<RouteStep> NewRouteStep(std::shared_ptr<RouteMutator> mutator, BoundRoute route);

// Writes one route checkpoint: moves route `index` of `record` to `stage` and returns the record
// now stored.
class checkpointWriter {
 public:
  virtual ~checkpointWriter() = default;
  virtual Result<recovery::RecoveryRecord> AdvanceRoute(const Context& ctx,
                                                        const recovery::RecoveryRecord& record,
                                                        size_t index, std::string_view stage) = 0;
};

// The route journal as a checkpoint writer (its compare-and-swap AdvanceRoute). The journal
// must outlive the writer.
class journalCheckpointWriter : public checkpointWriter {
 public:
  explicit journalCheckpointWriter(recovery::RecoveryJournal& journal) : journal_(journal) {}
  Result<recovery::RecoveryRecord> AdvanceRoute(const Context& ctx,
                                                const recovery::RecoveryRecord& record,
                                                size_t index, std::string_view stage) override {
    return journal_.AdvanceRoute(ctx, record, index, stage);
  }

 private:
  recovery::RecoveryJournal& journal_;
};

// A route step whose stages are journaled: "applying" before the add, "applied" after the route
// is proven present, "cleaning" before the delete and "cleaned" once it is proven gone; "keep"
// for a route present exactly as wanted. The record is shared by all checkpointed steps of one
// session and the session itself; it is replaced after every successful checkpoint write and
// left as it was when a write fails.
class checkpointRouteStep : public NetworkStep {
 public:
  checkpointRouteStep(std::unique_ptr<RouteStep> step, std::shared_ptr<checkpointWriter> journal,
                      std::shared_ptr<recovery::RecoveryRecord> record, size_t index);

  Status Apply(const Context& ctx) override;
  std::string Name() const override;
  Status Prepare(const Context& ctx) override;
  Status Rollback(const Context& ctx) override;
  Status Verify(const Context& ctx) override;

  RouteStep& Inner() { return *step_; }
  size_t Index() const { return index_; }

 private:
  Status Advance(const Context& ctx, std::string_view stage);
  // The route's stage in the shared record; empty when the index is out of range.
  std::string Stage() const;

  std::unique_ptr<RouteStep> step_;
  std::shared_ptr<checkpointWriter> journal_;
  std::shared_ptr<recovery::RecoveryRecord> record_;
  size_t index_ = 0;
};

// Journals `record` (created once: an existing journal refuses the start with
// "write recovery journal: " around ErrRecoveryPending) and runs the steps as one transaction.
// On success the journal stays active. A failure that changed nothing, or whose rollback fully
// succeeded, clears the journal; any other failure marks it "recovery_required" and so does the
// caller's record.
TransactionResult executeWithRecovery(const Context& ctx, recovery::RecoveryJournal* journal,
                                      recovery::RecoveryRecord& record,
                                      const std::vector<std::shared_ptr<NetworkStep>>& steps);

}  // namespace vantora::networkhost::routes
