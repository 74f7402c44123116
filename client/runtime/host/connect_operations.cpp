/*
 * Keeps connect operations and their request keys under one mutex, and releases it for waits,
 * clean-up calls, closure records and probes. BeginKeyed binds a key to a new operation and makes
 * it active; Finish, called by the work, settles its state but leaves it active. Reconcile, or
 * RecordJoinedShutdownClosure after CloseAndWait, marks it closed and frees the place. Code that
 * drops the lock in between checks the state again before it commits a result.
 */
#include "client/runtime/host/connect_operations.h"

#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/json/writer.h"

namespace vantora::host {
namespace {

// Bounds the redraws when a random id is already in records_; after four collisions the begin
// gives up with "operation_id_unavailable".
constexpr int kIdAttempts = 4;

Error Code(std::string_view code) { return Error(code); }

}  // namespace

Result<std::string> EncodeSnapshot(const ConnectOperationSnapshot& s) {
  json::Writer w;
  w.Field("schema", int64_t{1})
      .Field("scope", "connect_operation")
      .Field("operationId", s.operationId)
      .Field("state", s.state)
      .Field("cancellationRequested", s.cancellationRequested)
      .Field("callbackFinished", s.callbackFinished)
      .Field("cleanupVerified", s.cleanupVerified)
      .Field("cleanupInProgress", s.cleanupInProgress)
      .Field("vpnVerified", false);
  return w.Dump();
}

// The caller holds mu_. The result is a copy, so later state changes do not reach it.
ConnectOperationSnapshot ConnectOperations::SnapshotLocked(const Operation& op) const {
  return {op.id,        op.state,          op.cancel_requested,
          op.finished, op.cleanup_verified, op.reconciling};
}

// The caller holds mu_. Closed operations are found too, because nothing is erased from records_.
Result<std::shared_ptr<ConnectOperations::Operation>> ConnectOperations::FindLocked(
    const std::string& id) const {
  if (!validConnectOperationID(id)) return Code("invalid_operation_id");
  auto it = records_.find(id);
  if (it == records_.end()) return Code("operation_not_found");
  return it->second;
}

Result<ConnectOperations::Begun> ConnectOperations::BeginKeyed(const Context& parent,
                                                               const std::string& key,
                                                               std::string_view payload) {
  if (stopping_.load()) return Code("operation_registry_closed");
  if (!validConnectOperationID(key)) return Code("invalid_request_key");
  if (std::optional<Error> ended = parent.Err()) return *ended;
  // The digest covers the raw bytes, so the same JSON with its members in another order counts as
  // a different payload.
  const crypto::Sha256Digest sum = crypto::Sha256(payload);
  const std::string digest(sum.begin(), sum.end());

  std::lock_guard lock(mu_);
  // A known key is answered ahead of the capacity, closed_ and busy checks, so a client that
  // repeats its begin still finds its id while the operation runs.
  if (auto bound = keys_.find(key); bound != keys_.end()) {
    if (bound->second.digest != digest) return Code("request_key_conflict");
    const std::shared_ptr<Operation>& op = records_.at(bound->second.id);
    // mu_ is held throughout the admission call, so a false flag seen here means the admission
    // failed, not that it is still being written.
    if (HasAdmissionRecorder() && !op->durable_admission) return Code(recorders_.admission_error);
    return Begun{op->id, std::nullopt, nullptr, false};
  }
  // Keys are not released when their operation closes: with 16 bound, a new one is refused for the
  // rest of this registry's life.
  if (keys_.size() >= kMaxKeys) return Code("request_key_capacity");
  if (closed_ || stopping_.load()) return Code("operation_registry_closed");
  if (active_) return Code("operation_busy_or_unconfirmed");
  std::string id;
  for (int attempt = 0; attempt < kIdAttempts && id.empty(); ++attempt) {
    Result<std::string> drawn = ids::RandomHex(16);
    if (!drawn) return drawn.error();
    if (!records_.contains(*drawn)) id = std::move(*drawn);
  }
  if (id.empty()) return Code("operation_id_unavailable");

  auto op = std::make_shared<Operation>();
  op->id = id;
  op->request_key = key;
  ScopedContext scoped = WithCancel(parent);
  op->ctx = scoped.ctx;
  op->cancel = std::make_shared<CancelScope>(std::move(scoped.cancel));
  op->state = "running";
  records_[id] = op;
  order_.push_back(id);
  keys_[key] = KeyBinding{id, digest};
  active_ = op;

  if (HasAdmissionRecorder()) {
    // mu_ is held during this call and is not recursive, so the recorder must not call back into
    // the registry.
    Status admitted = GuardedCall("callProxyAdmission", recorders_.admission_error,
                                  recorders_.admission, op->ctx, key, id);
    // A context that ended while the admission was being written counts as a failed admission too.
    if (!admitted || op->ctx.Done()) {
      // No work was started and nothing runs for it: the operation ends here and gives the
      // registry back, so a client that never learnt its id is not shut out until a restart.
      // Its key stays bound to it and keeps answering the admission error.
      op->finished = true;
      op->state = "failed_unconfirmed";
      op->cancel->Cancel();
      op->done.Fire();
      active_.reset();
      return Code(recorders_.admission_error);
    }
  }
  op->durable_admission = true;
  // The weak pointer keeps copies of finish from owning the operation, whose lifetime belongs to
  // the registry.
  std::weak_ptr<Operation> weak = op;
  auto finish = [this, weak](const Status& result) {
    if (std::shared_ptr<Operation> held = weak.lock()) Finish(held, result);
  };
  return Begun{id, op->ctx, std::move(finish), true};
}

// The first call settles the operation and later ones do nothing. active_ stays set, because what
// the work started still has to be cleaned up.
void ConnectOperations::Finish(const std::shared_ptr<Operation>& op, const Status& result) {
  std::lock_guard lock(mu_);
  if (op->finished) return;
  op->finished = true;
  // Cancellation outranks the result: work that reports success after its context ended is still
  // "cancelled_unconfirmed".
  if (op->cancel_requested || op->ctx.Done()) {
    op->state = "cancelled_unconfirmed";
  } else if (!result) {
    op->state = "failed_unconfirmed";
  } else {
    op->state = "completed";
  }
  // This must follow the choice of state; any earlier, the Done test above would turn every result
  // into a cancellation.
  op->cancel->Cancel();
  op->done.Fire();
}

Result<ConnectOperationSnapshot> ConnectOperations::LookupKey(const std::string& key) {
  if (!validConnectOperationID(key)) return Code("invalid_request_key");
  std::lock_guard lock(mu_);
  auto bound = keys_.find(key);
  if (bound == keys_.end()) return Code("request_key_not_found");
  const Operation& op = *records_.at(bound->second.id);
  if (HasAdmissionRecorder() && !op.durable_admission) return Code(recorders_.admission_error);
  return SnapshotLocked(op);
}

Result<ConnectOperationSnapshot> ConnectOperations::Snapshot(const std::string& id) {
  std::lock_guard lock(mu_);
  Result<std::shared_ptr<Operation>> op = FindLocked(id);
  if (!op) return op.error();
  return SnapshotLocked(**op);
}

// Asks the work to stop and returns without waiting. The final state comes when the work calls
// Finish.
Result<ConnectOperationSnapshot> ConnectOperations::RequestCancel(const std::string& id) {
  std::lock_guard lock(mu_);
  Result<std::shared_ptr<Operation>> found = FindLocked(id);
  if (!found) return found.error();
  Operation& op = **found;
  if (op.finished) return SnapshotLocked(op);
  if (active_ != *found) return Code("operation_not_active");
  op.cancel_requested = true;
  op.state = "cancellation_requested";
  op.cancel->Cancel();
  return SnapshotLocked(op);
}

// Runs without mu_, so it reads just request_key and id, which do not change after the begin.
// Without a recorder the closure counts as recorded.
Status ConnectOperations::RecordClosure(const Context& ctx, const Operation& op) const {
  if (!recorders_.closure) return OkStatus();
  Status recorded = GuardedCall("callClosureRecorder", "operation_receipt_unconfirmed",
                                recorders_.closure, ctx, op.request_key, op.id);
  if (!recorded) return Code("operation_receipt_unconfirmed");
  return OkStatus();
}

// Claims the operation under mu_, then waits, cleans up and records the closure without it, and
// finally takes the lock again to free the registry. When a step after the claim fails, the
// operation stays active and the client can reconcile again.
Result<ConnectOperationSnapshot> ConnectOperations::Reconcile(const Context& ctx,
                                                              const std::string& id,
                                                              const CleanupAuthorityFn& authority) {
  if (!authority) return Code("operation_reconciliation_unavailable");
  if (std::optional<Error> ended = ctx.Err()) return *ended;
  std::shared_ptr<Operation> op;
  Context rctx = ctx;
  DoneSignal reconcile_done;
  std::optional<DoneSignal> probe_done;
  {
    std::lock_guard lock(mu_);
    Result<std::shared_ptr<Operation>> found = FindLocked(id);
    if (!found) return found.error();
    op = *found;
    // Tested before active_, which no longer points to an operation once it is closed.
    if (op->cleanup_verified) return SnapshotLocked(*op);
    if (closed_ || active_ != op) return Code("operation_not_active");
    if (op->reconciling) return Code("operation_reconciliation_busy");
    op->reconciling = true;
    ScopedContext scoped = WithCancel(ctx);
    rctx = scoped.ctx;
    // CloseAndWait cancels the reconciliation through this scope, which is why the steps below run
    // on rctx and not on ctx.
    op->reconcile_cancel = std::make_shared<CancelScope>(std::move(scoped.cancel));
    op->reconcile_done = reconcile_done;
    if (!op->finished) {
      op->cancel_requested = true;
      op->state = "cancellation_requested";
      op->cancel->Cancel();
    }
    if (op->probe_cancel) op->probe_cancel->Cancel();
    probe_done = op->probe_done;
  }
  bool closed_now = false;
  // Every way out: the reconciliation ends and says so.
  auto end_reconcile = [&] {
    std::lock_guard lock(mu_);
    if (op->reconcile_cancel) op->reconcile_cancel->Cancel();
    if (!closed_now) {
      op->reconciling = false;
      // If the wait ended before the work did, the state stays "cancellation_requested" and Finish
      // sets it later.
      if (op->finished && !op->cleanup_verified) op->state = "cleanup_unconfirmed";
    }
    op->reconcile_cancel.reset();
    reconcile_done.Fire();
  };
  struct OnExit {
    std::function<void()> fn;
    ~OnExit() { fn(); }
  } on_exit{end_reconcile};

  // The work has to end before the clean-up; otherwise it could start something after the
  // authority confirmed that nothing was left.
  if (Status waited = op->done.Wait(rctx); !waited) return waited.error();
  if (probe_done) {
    if (Status waited = probe_done->Wait(rctx); !waited) return waited.error();
  }
  if (std::optional<Error> ended = rctx.Err()) return *ended;
  if (Status cleaned =
          GuardedCall("callCleanupAuthority", "operation_cleanup_unconfirmed", authority, rctx, id);
      !cleaned) {
    return Code("operation_cleanup_unconfirmed");
  }
  // The context is tested between the steps, so a cancelled reconciliation does not go on to
  // record a closure.
  if (std::optional<Error> ended = rctx.Err()) return *ended;
  if (Status recorded = RecordClosure(rctx, *op); !recorded) return recorded.error();
  if (std::optional<Error> ended = rctx.Err()) return *ended;

  // Declared after on_exit and so destroyed before it: mu_ is free again when end_reconcile locks
  // it.
  std::lock_guard lock(mu_);
  // A close that began meanwhile takes precedence: the operation stays active for
  // RecordJoinedShutdownClosure.
  if (closed_ || active_ != op) return Code("operation_cleanup_unconfirmed");
  op->cleanup_verified = true;
  op->state = "closed";
  // Cleared here because the returned snapshot is built before on_exit runs, and it must not show
  // a clean-up in progress.
  op->reconciling = false;
  closed_now = true;
  active_.reset();
  return SnapshotLocked(*op);
}

// Copies the signals under mu_ and waits without it, since Finish, end_reconcile and
// ProbeCompleted need the lock before they can fire them. If ctx ends first the error is returned
// and the registry stays closed.
Status ConnectOperations::CloseAndWait(const Context& ctx) {
  std::optional<DoneSignal> done;
  std::optional<DoneSignal> reconcile_done;
  std::optional<DoneSignal> probe_done;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (active_) {
      Operation& op = *active_;
      if (op.reconcile_cancel) {
        op.reconcile_cancel->Cancel();
        reconcile_done = op.reconcile_done;
      }
      if (!op.finished) {
        op.cancel_requested = true;
        op.state = "cancellation_requested";
        op.cancel->Cancel();
      }
      if (op.probe_cancel) op.probe_cancel->Cancel();
      probe_done = op.probe_done;
      done = op.done;
    }
  }
  if (done) {
    if (Status s = done->Wait(ctx); !s) return s;
  }
  if (probe_done) {
    if (Status s = probe_done->Wait(ctx); !s) return s;
  }
  if (reconcile_done) {
    if (Status s = reconcile_done->Wait(ctx); !s) return s;
  }
  return OkStatus();
}

// A strict stop is reported as closed too. Without an active operation the other fields keep their
// defaults.
ConnectOperations::View ConnectOperations::Current() {
  std::lock_guard lock(mu_);
  View view;
  view.closed = closed_ || stopping_.load();
  if (!active_) return view;
  view.active = true;
  view.reconciling = active_->reconciling;
  view.finished = active_->finished;
  view.state = active_->state;
  view.id = active_->id;
  return view;
}

Status ConnectOperations::ProbeCompleted(const Context& ctx, const std::string& id,
                                         const std::function<Status(const Context&)>& probe,
                                         std::string_view refusal) {
  const Error refused{refusal};
  if (ctx.Done() || !probe || !validConnectOperationID(id)) return refused;
  std::shared_ptr<Operation> op;
  std::optional<Context> pctx;
  DoneSignal probe_done;
  // Call with mu_ held. It is evaluated before and after the probe, because a cancel, reconcile or
  // close may arrive while the probe runs unlocked.
  auto still_completed = [&] {
    return !closed_ && !stopping_.load() && active_ == op && op->finished &&
           op->state == "completed" && !op->cancel_requested && !op->reconciling;
  };
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return refused;
    op = it->second;
    if (!still_completed() || op->probe_cancel) return refused;
    ScopedContext scoped = WithCancel(ctx);
    pctx = scoped.ctx;
    op->probe_cancel = std::make_shared<CancelScope>(std::move(scoped.cancel));
    op->probe_done = probe_done;
  }
  Status result = GuardedCall("tunAuthority", refusal, probe, *pctx);
  std::lock_guard lock(mu_);
  // Decided before the Cancel below, which would make pctx report Done.
  const bool confirmed = result && !pctx->Done() && still_completed();
  op->probe_cancel->Cancel();
  op->probe_cancel.reset();
  op->probe_done.reset();
  probe_done.Fire();
  if (!confirmed) return refused;
  return OkStatus();
}

Status ConnectOperations::RecordJoinedShutdownClosure(const Context& ctx) {
  const Error unconfirmed = Code("operation_receipt_unconfirmed");
  if (ctx.Done()) return unconfirmed;
  std::shared_ptr<Operation> op;
  {
    std::lock_guard lock(mu_);
    if (!closed_) return unconfirmed;
    // With no active operation or no closure recorder this succeeds and changes nothing; an active
    // operation then keeps its state.
    if (!active_ || !recorders_.closure) return OkStatus();
    if (!active_->finished || active_->reconciling) return unconfirmed;
    op = active_;
  }
  if (!RecordClosure(ctx, *op) || ctx.Done()) return unconfirmed;
  std::lock_guard lock(mu_);
  // The lock was released while the closure was written, so the conditions are tested again before
  // the operation is marked closed.
  if (!closed_ || active_ != op || !op->finished || op->reconciling) return unconfirmed;
  op->cleanup_verified = true;
  op->state = "closed";
  active_.reset();
  return OkStatus();
}

}  // namespace vantora::host
