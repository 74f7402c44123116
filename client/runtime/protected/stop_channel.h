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

class ProtectedLaunchPeer;
class ProtectedLaunchListener;
class ProtectedLaunchConn;

// What the parent's stop request made: the stop pipe and the accepted connection, returned even
// when the request fails after the pipe exists, so the parent can close what exists.
struct WindowsV1StopTransfer {
  std::unique_ptr<ProtectedLaunchListener> listener;
  std::shared_ptr<ProtectedLaunchConn> conn;
  ~WindowsV1StopTransfer();
  Status Close(const Context& ctx);
};

// The parent's side: creates the stop pipe (owner `owner` alone), accepts the pinned child and
// runs the request exchange.
Status RequestWindowsV1ParentStop(const Context& ctx, std::string_view launch_pipe,
                                  std::string_view owner, std::shared_ptr<ProtectedLaunchPeer> peer,
                                  const Bytes32& token, std::string_view epoch,
                                  WindowsV1StopTransfer& transfer);

// The child's watcher: every 200 ms, once the binding is ready, it tries to open the stop pipe;
// when it is there and served by the pinned parent it receives one stop request and calls `stop`.
// Ends with success when `ctx` ends first.
Status WatchWindowsV1Stop(const Context& ctx, std::string_view launch_pipe, std::string_view owner,
                          std::shared_ptr<ProtectedLaunchPeer> peer, WindowsV1StopBinding& binding,
                          const std::function<void()>& stop);

}  // namespace vantora::protecteddeploy
