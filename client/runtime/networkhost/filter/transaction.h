// Explicit transactions on a filtering platform session, so a whole policy is installed, replaced
// or removed at once and can be inspected inside the transaction that changes it.
#pragma once

#include <functional>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::filter {

// The work of one transaction: the session it runs on.
using TransactionWork = std::function<Status(platform::WfpSession&)>;

// "wfp session closed" for a missing or closed session.
Status RequireOpenSession(const platform::WfpSession* session);

// Each fails with "wfp session closed" for a missing or closed session and calls nothing then;
// the platform's status codes come back as they are.
Status BeginTransaction(platform::WfpSession* session, bool read_only);
Status CommitTransaction(platform::WfpSession* session);
Status AbortTransaction(platform::WfpSession* session);

// Begins a transaction on `session`, runs `work` and commits. Once the begin succeeded, every
// other way out (an error of the work, a context that ended, a failed commit) aborts; the abort's
// error is joined after the result. For sessions kept open across transactions (overlays, the
// egress filter).
Status RunTransaction(const Context& ctx, platform::WfpSession* session, bool read_only,
                      const TransactionWork& work);

// Opens a session with `options`, runs RunTransaction on it and closes the session on every way
// out, after the abort; the errors come back joined in the order result, abort, close. For
// changes that get a session of their own (the crash guard).
Status RunTransactionSession(const Context& ctx, const platform::WfpSessionOptions& options,
                             bool read_only, const TransactionWork& work);

}  // namespace vantora::networkhost::filter
