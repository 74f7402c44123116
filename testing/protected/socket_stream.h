// Test support: a launch stream over one end of a local socket pair, with deadlines that a
// second thread can move to unblock a waiting read or write, as the protected pipe connection's
// ends behave; the context a launch test's waits run under and a liveness check that always
// answers.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/protected/launch_frame.h"

namespace vantora::protecteddeploy::testing {

class SocketStream : public LaunchStream {
 public:
  SocketStream(int fd);
  ~SocketStream() override;
  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  Status SetDeadline(SteadyTime deadline) override;
  Status Close() override;

  // Makes the next Close report a failure (the descriptor is still released).
  void FailClose() { fail_close_ = true; }
  int closes() const { return closes_; }

 private:
  // Waits until the socket is ready for `events` or the deadline passes.
  Status Await(short events);

  int fd_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::optional<SteadyTime> deadline_;
  bool fail_close_ = false;
  int closes_ = 0;
};

// Two connected ends.
std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>> SocketStreamPair();

// A minute for a launch test's waits: reached only when one hangs.
inline ScopedContext Live() { return WithTimeout(Context::Background(), std::chrono::seconds(60)); }

// The other end's liveness check, always alive.
inline Status Alive(const Context&) { return OkStatus(); }

}  // namespace vantora::protecteddeploy::testing
