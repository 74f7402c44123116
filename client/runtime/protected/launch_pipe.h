// The private, single-instance, local-only pipes between the protected parent and its child: the
// descriptor rule, the pinned peer process, the listener with its one accept, the client dial and
// the connection, which re-proves at every Peer check that the other end is the pinned process.
// Every failure is ErrProtectedPipe; read and write errors of an open connection pass through.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/filesec/security_descriptor.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/protected/launch_frame.h"

namespace vantora::protecteddeploy {

// Owner and group LocalSystem, a protected list granting LocalSystem full access and nobody else
// anything.
inline constexpr std::string_view kLaunchPipeSddl = "O:SYG:SYD:P(A;;FA;;;SY)";
inline constexpr std::string_view kLaunchPipeOwner = "S-1-5-18";

// The calling process's token user is LocalSystem.
bool RunsAsLocalSystem();

// The handle is open and private: a child this process starts would not inherit it.
bool ProtectedHandlePrivate(platform::HandleRef handle);

// The descriptor for a pipe owned by `owner`: owner and group `owner`, one entry granting it full
// access.
std::string ProtectedPipeSddl(std::string_view owner);

// Owner `owner` (canonical), a protected list of exactly one allow entry without flags for
// `owner` with generic all or file all access.
bool TrustedProtectedPipeSD(const platform::SecurityDescriptor& sd, std::string_view owner);

// The other process, pinned by a handle that keeps naming it after it exits.
class ProtectedLaunchPeer {
 public:
  static Result<std::shared_ptr<ProtectedLaunchPeer>> Pin(const Context& ctx,
                                                          platform::ProcessId pid);
  // The same for a process already held open (the child's inherited handle on its parent): the
  // peer pins a private duplicate, and `process` is closed when this returns.
  static Result<std::shared_ptr<ProtectedLaunchPeer>> PinProcess(const Context& ctx,
                                                                 platform::ProcessHandle process);
  // Still running and still the pinned process.
  Status Verify(const Context& ctx);
  // The pipe's other end is the pinned process.
  bool Is(const platform::PipePeerInfo& info);

 private:
  std::mutex mu_;
  platform::ProcessHandle process_;
  platform::ProcessId pid_ = 0;
  uint64_t start_ticks_ = 0;
};

// One end of a connected launch pipe.
class ProtectedLaunchConn : public LaunchStream {
 public:
  ProtectedLaunchConn(platform::PipeInstance server, std::shared_ptr<ProtectedLaunchPeer> peer);
  ProtectedLaunchConn(platform::PipeClient client, std::shared_ptr<ProtectedLaunchPeer> peer);
  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  // A changed deadline also ends a read or write that is waiting.
  Status SetDeadline(SteadyTime deadline) override;
  Status Close() override;
  // The process at the other end is the pinned one, and the pinned one still runs.
  Status Peer(const Context& ctx);

 private:
  Context Current();

  std::mutex mu_;
  std::optional<platform::PipeInstance> server_;
  std::optional<platform::PipeClient> client_;
  std::shared_ptr<ProtectedLaunchPeer> peer_;
  std::shared_ptr<ScopedContext> deadline_;
  bool closed_ = false;
};

// The listening end: created first-instance with one instance at most, accepting one client.
class ProtectedLaunchListener {
 public:
  static Result<std::unique_ptr<ProtectedLaunchListener>> Create(const Context& ctx,
                                                                 std::string_view name,
                                                                 std::string_view owner,
                                                                 std::string_view sddl);
  // Waits for the one client; it must be the pinned peer.
  Result<std::shared_ptr<ProtectedLaunchConn>> Accept(const Context& ctx,
                                                      std::shared_ptr<ProtectedLaunchPeer> peer);
  const std::string& name() const { return name_; }
  // Closes the instance that still waits (the accepted one belongs to its connection); once.
  Status Close();

 private:
  std::string name_;
  std::mutex mu_;
  std::optional<platform::PipeInstance> instance_;
  bool accept_attempted_ = false;
};

// The client end: the pipe's server must run as `owner` and be the pinned peer. `absent`, when
// given, is set when the pipe is not there yet (no server, or its one instance busy).
Result<std::shared_ptr<ProtectedLaunchConn>> DialProtectedLaunchPipe(
    const Context& ctx, std::string_view name, std::string_view owner,
    std::shared_ptr<ProtectedLaunchPeer> peer, bool* absent = nullptr);

}  // namespace vantora::protecteddeploy
