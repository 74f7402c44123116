#include "client/runtime/platform/scm/service_control.h"

namespace vantora::platform {

void ServiceRequestQueue::Push(ServiceChangeRequest request) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    items_.push_back(request);
  }
  cv_.notify_all();
}

void ServiceRequestQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Result<std::optional<ServiceChangeRequest>> ServiceRequestQueue::Next(const Context& ctx) {
  const uint64_t hook = ctx.OnDone([this] {
    // Taking the lock orders the wake-up after the waiter's check of Done().
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
  Result<std::optional<ServiceChangeRequest>> out = std::optional<ServiceChangeRequest>();
  if (!items_.empty()) {
    out = std::optional<ServiceChangeRequest>(items_.front());
    items_.pop_front();
  } else if (!closed_) {
    out = *ctx.Err();
  }
  lock.unlock();
  ctx.RemoveOnDone(hook);
  return out;
}

}  // namespace vantora::platform
