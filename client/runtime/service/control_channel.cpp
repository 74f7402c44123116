/*
 * Carries power events to the host child and acts on them at the other end. Callers put bytes into
 * a bounded queue, a single task pops them and writes them to the channel, and the child's reader
 * turns them back into calls. One mutex guards the queue's bytes and its closed flag.
 */
#include "client/runtime/service/control_channel.h"

namespace vantora::service {

bool PowerQueue::TryPush(uint8_t byte) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || bytes_.size() >= kPowerQueueCapacity) return false;
    bytes_.push_back(byte);
  }
  cv_.notify_one();
  return true;
}

std::optional<uint8_t> PowerQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !bytes_.empty() || closed_; });
  // Closing wins over waiting bytes: whatever is still queued is dropped.
  if (closed_) return std::nullopt;
  const uint8_t byte = bytes_.front();
  bytes_.pop_front();
  return byte;
}

void PowerQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

PowerWriter::PowerWriter(ControlChannel& channel, PowerQueue& queue,
                         std::function<void(const Error&)> on_failure)
    : task_([&channel, &queue, on_failure = std::move(on_failure)] {
        // A child that went away must not end this process with SIGPIPE: the write reports
        // it instead, and the signal left pending on this thread dies with it.
        platform::ReportBrokenPipesOnThisThread();
        while (std::optional<uint8_t> byte = queue.Pop()) {
          if (Status s = channel.WriteByte(*byte); !s) {
            if (on_failure) on_failure(s.error());
            return;
          }
        }
      }) {}

// The join waits for the task, which ends only when the queue is closed or a write fails. Close
// the queue first, and the channel too if a write may be waiting for room.
PowerWriter::~PowerWriter() = default;

void readServiceControl(platform::StreamHandle input, const Context& ctx,
                        const std::function<void()>& cancel,
                        const std::function<void(bool suspend)>& power) {
  char buf[kControlReadBytes];
  for (;;) {
    Result<size_t> n = platform::ReadSome(ctx, input, buf);
    if (!n || *n == 0) break;
    for (size_t i = 0; i < *n && power; ++i) {
      if (static_cast<uint8_t>(buf[i]) == kControlSuspend) power(true);
      if (static_cast<uint8_t>(buf[i]) == kControlResume) power(false);
    }
  }
  if (cancel) cancel();
}

}  // namespace vantora::service
