#include "client/runtime/networkhost/crashguard/backend.h"

#include <vector>

namespace vantora::networkhost::crashguard {

namespace {

// The result, then the abort's and the close's errors; none when all are empty.
Status JoinOutcome(Status result, Status aborted, Status closed) {
  std::vector<Error> errors;
  for (const Status* s : {&result, &aborted, &closed}) {
    if (!*s) errors.push_back(s->error());
  }
  if (errors.empty()) return OkStatus();
  if (errors.size() == 1) return errors.front();
  return Error::Join(std::move(errors));
}

}  // namespace

Status withGuardTransaction(const Context& ctx, bool read_only,
                            const std::function<Status(platform::WfpSession&)>& work) {
  if (Status s = ctx.Check(); !s) return s;
  platform::WfpSessionOptions options;
  options.name = std::string(kGuardTransactionSession);
  options.dynamic = false;
  options.txn_wait = std::chrono::milliseconds(3000);
  options.clock = &ctx.clock();
  auto session = platform::WfpSession::Open(options);
  if (!session) return session.error();
  if (Status begun = (*session)->BeginTransaction(read_only); !begun) {
    return JoinOutcome(begun, OkStatus(), (*session)->Close());
  }
  Status result = ctx.Check();
  if (result) result = work(**session);
  if (result) result = ctx.Check();
  bool committed = false;
  if (result) {
    result = (*session)->CommitTransaction();
    committed = static_cast<bool>(result);
    // A context that ended meanwhile is reported although the change stands.
    if (committed) result = ctx.Check();
  }
  Status aborted = committed ? OkStatus() : (*session)->AbortTransaction();
  return JoinOutcome(result, aborted, (*session)->Close());
}

}  // namespace vantora::networkhost::crashguard
