/*
 * Passes control requests between threads in order of arrival, with the queue and its closed flag
 * guarded by the condition's own mutex.
 */
#include "client/runtime/platform/scm/service_control.h"

namespace vantora::platform {

void ServiceRequestQueue::Push(ServiceChangeRequest request) {
  {
    std::lock_guard lock(cond_.mutex());
    if (closed_) return;
    items_.push_back(request);
  }
  cond_.NotifyAll();
}

void ServiceRequestQueue::Close() {
  {
    std::lock_guard lock(cond_.mutex());
    closed_ = true;
  }
  cond_.NotifyAll();
}

Result<std::optional<ServiceChangeRequest>> ServiceRequestQueue::Next(const Context& ctx) {
  std::unique_lock lock(cond_.mutex());
  cond_.Wait(lock, ctx, [&] { return !items_.empty() || closed_; });
  // Queued requests go first, so those pushed before Close are still delivered. After them an
  // empty optional marks the end; an empty queue that is still open means the context ended the
  // wait.
  if (!items_.empty()) {
    ServiceChangeRequest next = items_.front();
    items_.pop_front();
    return std::optional<ServiceChangeRequest>(next);
  }
  if (!closed_) return *ctx.Err();
  return std::optional<ServiceChangeRequest>();
}

}  // namespace vantora::platform
