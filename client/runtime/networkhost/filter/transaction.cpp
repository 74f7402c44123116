/*
 * Runs a unit of work inside a session transaction so that it is either committed or rolled back,
 * without losing errors from the cleanup. RunTransactionSession opens a session and delegates to
 * RunTransaction, which goes through the guarded begin, commit and abort wrappers. Abort is tried
 * only after a successful begin, and the close comes last.
 */
#include "client/runtime/networkhost/filter/transaction.h"

#include <initializer_list>
#include <memory>
#include <vector>

namespace vantora::networkhost::filter {
namespace {

using platform::WfpSession;

// Every failed status in order, joined; success when none failed.
Status JoinFailures(std::initializer_list<const Status*> statuses) {
  std::vector<Error> errors;
  for (const Status* s : statuses) {
    if (!*s) errors.push_back(s->error());
  }
  if (errors.empty()) return OkStatus();
  // A lone error is returned unwrapped, so its text and code stay as they were.
  if (errors.size() == 1) return errors.front();
  return Error::Join(std::move(errors));
}

}  // namespace

Status RequireOpenSession(const WfpSession* session) {
  if (session == nullptr || session->IsClosed()) return Error(platform::kWfpSessionClosed);
  return OkStatus();
}

Status BeginTransaction(WfpSession* session, bool read_only) {
  // Also keeps a null session from being dereferenced on the next line.
  if (Status s = RequireOpenSession(session); !s) return s;
  return session->BeginTransaction(read_only);
}

Status CommitTransaction(WfpSession* session) {
  if (Status s = RequireOpenSession(session); !s) return s;
  return session->CommitTransaction();
}

Status AbortTransaction(WfpSession* session) {
  if (Status s = RequireOpenSession(session); !s) return s;
  return session->AbortTransaction();
}

Status RunTransaction(const Context& ctx, WfpSession* session, bool read_only,
                      const TransactionWork& work) {
  if (Status s = ctx.Check(); !s) return s;
  // A failed begin leaves no transaction behind, so this returns without an abort.
  if (Status begun = BeginTransaction(session, read_only); !begun) return begun;
  // The begin may have waited for another writer, so the context is tested again before the work
  // starts.
  Status result = ctx.Check();
  if (result) result = work(*session);
  // The last point at which an ended context still prevents the change.
  if (result) result = ctx.Check();
  bool commit_failed = false;
  if (result) {
    result = CommitTransaction(session);
    // The change stands, but a caller whose context ended meanwhile hears of it.
    if (result) return ctx.Check();
    commit_failed = true;
  }
  Status aborted = AbortTransaction(session);
  // An engine that ended the transaction with its failed commit has nothing left to abort.
  if (commit_failed && !aborted && aborted.error().HasWinCode(platform::kFwpNoTxnInProgress)) {
    // Excused only after a failed commit. If the work failed and the abort finds no transaction,
    // that error is reported too.
    aborted = OkStatus();
  }
  // result is a failure on every path that gets here, so this never returns success.
  return JoinFailures({&result, &aborted});
}

Status RunTransactionSession(const Context& ctx, const platform::WfpSessionOptions& options,
                             bool read_only, const TransactionWork& work) {
  if (Status s = ctx.Check(); !s) return s;
  Result<std::unique_ptr<WfpSession>> session = WfpSession::Open(options);
  if (!session) return session.error();
  // Kept and not returned at once, so that the close below runs after a failure too.
  const Status result = RunTransaction(ctx, session->get(), read_only, work);
  // A failed close fails the call even when the transaction was committed, so an error from here
  // does not prove that nothing changed.
  const Status closed = (*session)->Close();
  return JoinFailures({&result, &closed});
}

}  // namespace vantora::networkhost::filter
