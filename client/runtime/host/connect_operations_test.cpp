// The connect operations registry on its own: keys and payloads, one active operation, the
// admission recorded before the begin returns, cancel, reconcile with its authority and closure,
// and the close at host shutdown.
#include "client/runtime/host/connect_operations.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/support/status_text.h"

namespace vantora::host {
namespace {

using vantora::testing::CodeOf;

// Pads n to the 32 hex digits of a well-formed identifier, so Key(10) is 31 zeros and an "a". The
// buffer has one more place for the terminator.
std::string Key(int n) {
  char hex[33];
  std::snprintf(hex, sizeof hex, "%032x", n);
  return hex;
}

// What the recorders were given, as "key/id" entries. A test can set the flags between calls to
// make the next record fail.
struct Records {
  std::vector<std::string> admissions;
  std::vector<std::string> closures;
  bool fail_admission = false;
  bool fail_closure = false;
};

// Both functions hold a reference to r, so r must outlive the registry that uses them.
ConnectRecorders RecordersOf(Records& r) {
  ConnectRecorders rec;
  rec.admission = [&r](const Context&, const std::string& key, const std::string& id) -> Status {
    if (r.fail_admission) return Error("disk full");
    r.admissions.push_back(key + "/" + id);
    return OkStatus();
  };
  rec.closure = [&r](const Context&, const std::string& key, const std::string& id) -> Status {
    if (r.fail_closure) return Error("disk full");
    r.closures.push_back(key + "/" + id);
    return OkStatus();
  };
  return rec;
}

const CleanupAuthorityFn kCleanupOk = [](const Context&, const std::string&) {
  return OkStatus();
};

// records_ is declared before ops_, whose recorders refer to it, so it is built first and
// destroyed last.
class ConnectOperationsTest : public ::testing::Test {
 protected:
  Records records_;
  ConnectOperations ops_{RecordersOf(records_)};
  Context ctx_ = Context::Background();
};

TEST_F(ConnectOperationsTest, SameKeyAndPayloadFindTheSameOperation) {
  auto first = ops_.BeginKeyed(ctx_, Key(1), R"({"a":1,"b":2})").value();
  ASSERT_TRUE(first.created);
  EXPECT_EQ(records_.admissions, std::vector<std::string>{Key(1) + "/" + first.id});
  auto again = ops_.BeginKeyed(ctx_, Key(1), R"({"a":1,"b":2})").value();
  EXPECT_FALSE(again.created);
  // A repeated begin carries no context, so the caller has nothing to start a second time.
  EXPECT_FALSE(again.ctx.has_value());
  EXPECT_EQ(again.id, first.id);
  // The same members in another order conflict, because the payload is compared by its bytes.
  EXPECT_EQ(CodeOf(ops_.BeginKeyed(ctx_, Key(1), R"({"b":2,"a":1})")), "request_key_conflict");
  EXPECT_EQ(ops_.Snapshot(first.id).value().state, "running");
  EXPECT_EQ(ops_.LookupKey(Key(1)).value().operationId, first.id);

  first.finish(OkStatus());
  EXPECT_EQ(ops_.Snapshot(first.id).value().state, "completed");
  // A completed operation still owns the registry until it is reconciled.
  EXPECT_EQ(CodeOf(ops_.BeginKeyed(ctx_, Key(2), "{}")), "operation_busy_or_unconfirmed");
  auto closed = ops_.Reconcile(ctx_, first.id, kCleanupOk).value();
  EXPECT_EQ(closed.state, "closed");
  EXPECT_TRUE(closed.cleanupVerified);
  EXPECT_EQ(records_.closures, std::vector<std::string>{Key(1) + "/" + first.id});
  // The closed operation is still what its key finds; a new key is admitted.
  EXPECT_EQ(ops_.BeginKeyed(ctx_, Key(1), R"({"a":1,"b":2})").value().id, first.id);
  EXPECT_EQ(CodeOf(ops_.BeginKeyed(ctx_, Key(1), "{}")), "request_key_conflict");
  EXPECT_TRUE(ops_.BeginKeyed(ctx_, Key(2), "{}").value().created);
}

// Every round closes its operation, so the seventeenth begin cannot be refused as busy: the 16
// keys still bound are what stops it.
TEST_F(ConnectOperationsTest, SeventeenthKeyIsRefusedEvenWhenAllAreClosed) {
  for (int i = 1; i <= 16; ++i) {
    auto begun = ops_.BeginKeyed(ctx_, Key(i), "{}").value();
    begun.finish(OkStatus());
    ASSERT_TRUE(ops_.Reconcile(ctx_, begun.id, kCleanupOk)) << i;
  }
  EXPECT_EQ(CodeOf(ops_.BeginKeyed(ctx_, Key(17), "{}")), "request_key_capacity");
}

TEST_F(ConnectOperationsTest, MalformedIdentifiers) {
  std::string upper = Key(10);
  // Index 31 is the last digit, the "a" of Key(10). Only its case changes, so the refusal is due
  // to the capital letter.
  upper[31] = 'A';
  EXPECT_EQ(CodeOf(ops_.BeginKeyed(ctx_, upper, "{}")), "invalid_request_key");
  // Dropping the first character leaves 31 digits, one too few.
  EXPECT_EQ(CodeOf(ops_.BeginKeyed(ctx_, Key(1).substr(1), "{}")), "invalid_request_key");
  EXPECT_EQ(CodeOf(ops_.LookupKey(upper)), "invalid_request_key");
  EXPECT_EQ(CodeOf(ops_.LookupKey(Key(3))), "request_key_not_found");
  EXPECT_EQ(CodeOf(ops_.Snapshot(upper)), "invalid_operation_id");
  // Key(3) is well formed, so this refusal comes from the lookup and not from the check of its
  // form.
  EXPECT_EQ(CodeOf(ops_.Snapshot(Key(3))), "operation_not_found");
}

// The recorder's own "disk full" does not reach the client; the registry answers with its
// admission code instead.
TEST_F(ConnectOperationsTest, FailedAdmissionGivesTheRegistryBack) {
  records_.fail_admission = true;
  EXPECT_EQ(CodeOf(ops_.BeginKeyed(ctx_, Key(1), "{}")), "proxy_admission_unconfirmed");
  // The key keeps answering the admission error, with the same payload or on lookup.
  EXPECT_EQ(CodeOf(ops_.BeginKeyed(ctx_, Key(1), "{}")), "proxy_admission_unconfirmed");
  EXPECT_EQ(CodeOf(ops_.LookupKey(Key(1))), "proxy_admission_unconfirmed");
  // The next begin under another key is admitted: nothing runs for the failed one.
  records_.fail_admission = false;
  auto next = ops_.BeginKeyed(ctx_, Key(2), "{}");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_TRUE(next->created);
}

TEST_F(ConnectOperationsTest, CancelAndFinishStates) {
  auto begun = ops_.BeginKeyed(ctx_, Key(1), "{}").value();
  auto cancelled = ops_.RequestCancel(begun.id).value();
  EXPECT_EQ(cancelled.state, "cancellation_requested");
  EXPECT_TRUE(cancelled.cancellationRequested);
  EXPECT_TRUE(begun.ctx->Done());
  // The work reports success, yet the earlier cancel decides the final state.
  begun.finish(OkStatus());
  begun.finish(Error("late"));  // no further effect
  auto snap = ops_.Snapshot(begun.id).value();
  EXPECT_EQ(snap.state, "cancelled_unconfirmed");
  EXPECT_TRUE(snap.callbackFinished);
  // Cancelling a finished operation reports it unchanged.
  EXPECT_EQ(ops_.RequestCancel(begun.id).value(), snap);
  EXPECT_EQ(EncodeSnapshot(snap).value(),
            R"({"schema":1,"scope":"connect_operation","operationId":")" + begun.id +
                R"(","state":"cancelled_unconfirmed","cancellationRequested":true,)"
                R"("callbackFinished":true,"cleanupVerified":false,"cleanupInProgress":false,)"
                R"("vpnVerified":false})");

  // A second registry is needed because the first is still held by its finished but unreconciled
  // operation.
  auto failed_ops = std::make_unique<ConnectOperations>(RecordersOf(records_));
  auto failing = failed_ops->BeginKeyed(ctx_, Key(2), "{}").value();
  failing.finish(Error("connect_failed"));
  EXPECT_EQ(failed_ops->Snapshot(failing.id).value().state, "failed_unconfirmed");
}

TEST_F(ConnectOperationsTest, ReconcileWaitsForTheWorkAndRetriesAfterAFailedCleanup) {
  auto begun = ops_.BeginKeyed(ctx_, Key(1), "{}").value();
  // The work ends only once its context is cancelled, as a connect does.
  std::thread work([ctx = *begun.ctx, finish = begun.finish] {
    ctx.Wait();
    finish(Error("cancelled"));
  });
  int calls = 0;
  auto failing = [&calls](const Context&, const std::string&) -> Status {
    ++calls;
    return Error("core still running");
  };
  // Reconcile cancels the running work itself, which lets the thread above finish. ctx_ has no
  // deadline, so without that cancel the wait would not end.
  EXPECT_EQ(CodeOf(ops_.Reconcile(ctx_, begun.id, failing)), "operation_cleanup_unconfirmed");
  work.join();
  // The failed clean-up leaves the operation active, which is why the next begin is busy and the
  // reconcile can be tried again.
  EXPECT_EQ(ops_.Snapshot(begun.id).value().state, "cleanup_unconfirmed");
  EXPECT_EQ(CodeOf(ops_.BeginKeyed(ctx_, Key(2), "{}")), "operation_busy_or_unconfirmed");
  records_.fail_closure = true;
  // Now the clean-up succeeds and the closure record fails. That is not enough to close the
  // operation, and the next attempt runs both steps again.
  EXPECT_EQ(CodeOf(ops_.Reconcile(ctx_, begun.id, kCleanupOk)), "operation_receipt_unconfirmed");
  records_.fail_closure = false;
  EXPECT_EQ(ops_.Reconcile(ctx_, begun.id, kCleanupOk).value().state, "closed");
  // A repeated reconcile answers at once without the authority.
  EXPECT_EQ(ops_.Reconcile(ctx_, begun.id, failing).value().state, "closed");
  EXPECT_EQ(calls, 1);
  // A missing authority is refused before the operation is looked up, so even a closed one gets
  // this code.
  EXPECT_EQ(CodeOf(ops_.Reconcile(ctx_, begun.id, nullptr)),
            "operation_reconciliation_unavailable");
}

TEST_F(ConnectOperationsTest, CloseCancelsWaitsAndRecordsTheJoinedClosure) {
  // The registry is still open here, and a shutdown closure is recorded only after CloseAndWait
  // has closed it.
  EXPECT_EQ(CodeOf(ops_.RecordJoinedShutdownClosure(ctx_)), "operation_receipt_unconfirmed");
  auto begun = ops_.BeginKeyed(ctx_, Key(1), "{}").value();
  std::thread work([ctx = *begun.ctx, finish = begun.finish] {
    ctx.Wait();
    finish(OkStatus());
  });
  // Returns once finish has run on the other thread, so the join below has no work left to wait
  // for.
  ASSERT_TRUE(ops_.CloseAndWait(ctx_));
  work.join();
  EXPECT_EQ(ops_.Snapshot(begun.id).value().state, "cancelled_unconfirmed");
  EXPECT_EQ(CodeOf(ops_.BeginKeyed(ctx_, Key(2), "{}")), "operation_registry_closed");
  // After the close a client can no longer reconcile; the shutdown path records the closure
  // instead.
  EXPECT_EQ(CodeOf(ops_.Reconcile(ctx_, begun.id, kCleanupOk)), "operation_not_active");
  ASSERT_TRUE(ops_.RecordJoinedShutdownClosure(ctx_));
  // Lookups by id still work on a closed registry.
  EXPECT_EQ(ops_.Snapshot(begun.id).value().state, "closed");
  EXPECT_EQ(records_.closures.size(), 1u);
  // Nothing left to record.
  EXPECT_TRUE(ops_.RecordJoinedShutdownClosure(ctx_));
  // The first call cleared active_, so the second one succeeds without a second record.
  EXPECT_EQ(records_.closures.size(), 1u);
}

}  // namespace
}  // namespace vantora::host
