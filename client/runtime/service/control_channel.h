// The control channel between the service and its host child: the child's standard input, on
// which the service writes one byte per power event (0x04 suspend, 0x12 resume) and whose end
// of stream tells the host to stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::service {

inline constexpr uint8_t kControlSuspend = 0x04;
inline constexpr uint8_t kControlResume = 0x12;
inline constexpr size_t kPowerQueueCapacity = 32;
inline constexpr size_t kControlReadBytes = 64;

// The writing end of the child's standard input. Writes never block the closer: Close may run
// while a write waits for room, and ends it.
class ControlChannel {
 public:
  explicit ControlChannel(platform::FileHandle pipe);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // One byte. "short write" when nothing could be written, the system error when the child's
  // end is gone, "file already closed" after Close.
  Status WriteByte(uint8_t byte);
  // The child sees end of stream. Closing twice is fine.
  void Close();

 private:
  std::mutex mu_;
  platform::FileHandle pipe_;
  // Ends when the channel closes: a write that waits for room watches its wake handle.
  ScopedContext open_ = WithCancel(Context::Background());
};

// The power events waiting for the writer (capacity 32; offering to a full queue fails).
class PowerQueue {
 public:
  bool TryPush(uint8_t byte);
  // The next byte, or nothing once the queue is closed.
  std::optional<uint8_t> Pop();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> bytes_;
  bool closed_ = false;
};

// writeServicePower: a task that writes each queued byte to the channel until the queue is
// closed; its first failure is handed to `on_failure` and ends it. Joined on destruction.
class PowerWriter {
 public:
  PowerWriter(ControlChannel& channel, PowerQueue& queue,
              std::function<void(const Error&)> on_failure);
  ~PowerWriter();
  PowerWriter(const PowerWriter&) = delete;
  PowerWriter& operator=(const PowerWriter&) = delete;

 private:
  std::jthread task_;
};

// The host's reader of the channel (readServiceControl): reads up to 64 bytes at a time; 0x04
// calls power(true), 0x12 power(false), other bytes are ignored (as is every byte without a
// power operation); end of stream, a read error or the end of `ctx` calls cancel and returns.
void readServiceControl(platform::StreamHandle input, const Context& ctx,
                        const std::function<void()>& cancel,
                        const std::function<void(bool suspend)>& power);

}  // namespace vantora::service
