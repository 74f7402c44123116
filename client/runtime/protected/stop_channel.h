// The stop channel: the parent asks its protected child to stop over a second private pipe whose
// name both derive from the launch pipe's. One authenticated request (frame 31) and one
// acknowledgement (frame 32), keyed with the launch token and bound to the child's epoch, so only
// the holder of this launch's token can ask, and only the launched child can answer. Every
// failure is ErrWindowsV1Stop, or a retained failure when a channel could not be closed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/protected/launch_frame.h"
#include "client/runtime/protected/launch_names.h"

namespace vantora::protecteddeploy {

inline constexpr std::string_view kStopChannelRetained =
    "protected_stop_channel_retirement_unconfirmed";

// The stop pipe's name for a valid launch pipe name: the v1 prefix and the SHA-256 of a fixed
// label followed by the launch pipe name.
Result<std::string> WindowsV1StopPipeName(std::string_view launch_pipe);

// The token and epoch the child accepts a stop for. Empty, then bound once (the same values may
// be bound again), then cleared; a refused bind or a clear is final.
class WindowsV1StopBinding {
 public:
  ~WindowsV1StopBinding();
  Status Bind(const Context& ctx, std::string_view token, std::string_view epoch);
  struct Snapshot {
    std::string epoch;
    bool ready = false;
    Bytes32 token{};
  };
  Snapshot Take();
  void Clear();

 private:
  std::mutex mu_;
  Bytes32 token_{};
  std::string epoch_;
  bool bound_ = false;
  bool failed_ = false;
};

// The parent's exchange: frame 31 with a fresh nonce, frame 32 checked against it.
Status RequestWindowsV1Stop(const Context& ctx, std::shared_ptr<LaunchStream> conn, PeerCheck peer,
                            const Bytes32& token, std::string_view epoch);

// The child's exchange: frame 31 checked, frame 32 written, the parent's close awaited; only
// then `stop` runs.
Status ReceiveWindowsV1Stop(const Context& ctx, std::shared_ptr<LaunchStream> conn, PeerCheck peer,
                            const Bytes32& token, std::string_view epoch,
                            const std::function<void()>& stop);

}  // namespace vantora::protecteddeploy
