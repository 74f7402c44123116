#include "client/runtime/protected/guarded.h"

#include <mutex>
#include <vector>

#include "client/runtime/internal/guard/guarded_call.h"

namespace vantora::protecteddeploy {

Status ProtectedCall(const std::function<Status()>& step, const Error& failure) {
  // The guarded call reports a fault to the program's fault reporter before it becomes a failure.
  if (!GuardedCall("protected deployment", failure.Text(), step)) return failure;
  return OkStatus();
}

Status AssemblyCheck(const Context& ctx, const std::function<Status()>& step,
                     const Error& failure) {
  if (ctx.Done()) return failure;
  if (!ProtectedCall(step, failure)) return failure;
  if (ctx.Done()) return failure;
  return OkStatus();
}

void RetainForProcess(std::shared_ptr<const void> object) {
  static std::mutex mu;
  static auto* retained = new std::vector<std::shared_ptr<const void>>();
  std::lock_guard lock(mu);
  retained->push_back(std::move(object));
}

}  // namespace vantora::protecteddeploy
