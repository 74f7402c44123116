// The private, single-instance, local-only pipes between the protected parent and its child: the
// descriptor rule, the pinned peer process, the listener with its one accept, the client dial and
// the connection, which re-proves at every Peer check that the other end is the pinned process.
// Every failure is ErrProtectedPipe; read and write errors of an open connection pass through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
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

// What the handle rule reads of one end of a pipe: its handle, what the system reports of it,
// and the pipe's owner and access list.
struct ProtectedPipeEnd {
  platform::HandleRef handle;
  Result<platform::PipeHandleFacts> facts = Error("no pipe");
  Result<platform::SecurityDescriptor> security = Error("no pipe");
};
ProtectedPipeEnd ProtectedPipeEndOf(const platform::PipeInstance& server);
ProtectedPipeEnd ProtectedPipeEndOf(const platform::PipeClient& client);

// The handle rule: a private handle to a pipe of byte type at the expected end (`server`) with an
// instance limit of exactly 1, in blocking mode and byte read mode, whose owner and access list
// pass TrustedProtectedPipeSD with `owner`.
Status ValidateProtectedPipeHandle(const ProtectedPipeEnd& end, bool server,
                                   std::string_view owner);

// One overlapped connect, as four steps: `begin` issues it and `poll` asks how it stands (0
// pending, 1 connected, 2 failed), `cancel` asks the system to end it, `dispose` releases what
// the system may still write into (its event and record); `owner` keeps what they work on alive.
struct ProtectedPipeConnect {
  std::function<Result<uint8_t>()> begin;
  std::function<Result<uint8_t>()> poll;
  std::function<Status()> cancel;
  std::function<Status()> dispose;
  std::shared_ptr<const void> owner;

  bool attempted = false;
  bool joined = false;  // the system is done with the operation
  bool cancel_attempted = false;
  bool disposed = false;
};

inline constexpr uint8_t kPipeConnectPending = 0;
inline constexpr uint8_t kPipeConnectConnected = 1;
inline constexpr uint8_t kPipeConnectFailed = 2;
inline constexpr Duration kPipeConnectJoinBudget = std::chrono::seconds(2);

// Runs `op` once so that it is never abandoned while the system may still complete it: begun,
// then polled until it ends; once `ctx` ends or a poll fails it is cancelled and given
// `join_budget` (on the context's clock; more than 0, at most 2 s) to end. It is disposed of only
// once it ended; one that did not end in time, or whose disposal failed, is retained for the life
// of the process. Success only when it connected with no failed poll, no cancellation and `ctx`
// still live.
Status RunProtectedPipeConnect(const Context& ctx, const std::shared_ptr<ProtectedPipeConnect>& op,
                               Duration join_budget);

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

// One end of a connected launch pipe. Reads and writes run on the borrowed end outside the
// connection's lock, so a Close (which excludes everything else) unblocks them through the end.
class ProtectedLaunchConn : public LaunchStream {
 public:
  ProtectedLaunchConn(platform::PipeInstance server, std::shared_ptr<ProtectedLaunchPeer> peer,
                      std::string owner);
  ProtectedLaunchConn(platform::PipeClient client, std::shared_ptr<ProtectedLaunchPeer> peer,
                      std::string owner);
  ~ProtectedLaunchConn() override;
  // Once a close was tried: the closed-connection error (6); otherwise the end's own results.
  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  // A changed deadline also ends a read or write that is waiting; 6 once a close was tried.
  Status SetDeadline(SteadyTime deadline) override;
  // Closes the end once: closed gives success, a close that failed is never tried again.
  Status Close() override;
  // The pinned process still runs and, while the connection is open, is the one at the other end
  // of the pipe, whose handle still passes the handle rule for this end; once closed, only the
  // pinned process is proven (twice).
  Status Peer(const Context& ctx);

 private:
  struct End;
  ProtectedLaunchConn(std::shared_ptr<End> end, std::shared_ptr<ProtectedLaunchPeer> peer,
                      std::string owner);
  Result<std::shared_ptr<End>> Borrow();

  std::shared_mutex mu_;
  std::shared_ptr<End> end_;  // none once closed
  std::shared_ptr<ProtectedLaunchPeer> peer_;
  std::string owner_;
  bool close_attempted_ = false;
};

// The listening end: created first-instance with one instance at most, accepting one client.
class ProtectedLaunchListener {
 public:
  static Result<std::unique_ptr<ProtectedLaunchListener>> Create(const Context& ctx,
                                                                 std::string_view name,
                                                                 std::string_view owner,
                                                                 std::string_view sddl);
  // Waits for the one client through the connect run (2 s to join a cancelled connect); it must be
  // the pinned peer. Once only. A connection that fails its first peer check is closed (kept for
  // the process when that close fails).
  Result<std::shared_ptr<ProtectedLaunchConn>> Accept(const Context& ctx,
                                                      std::shared_ptr<ProtectedLaunchPeer> peer);
  const std::string& name() const { return name_; }
  // Closes the handle the listener still holds (not one it handed to its connection), once:
  // closed gives success; refused when a close was tried before, or while its connect operation
  // has not both ended and been disposed of (a retained one keeps the listener for good).
  Status Close(const Context& ctx);

 private:
  std::string name_;
  std::string owner_;
  std::mutex mu_;
  std::shared_ptr<platform::PipeInstance> instance_;  // none once handed to its connection
  std::shared_ptr<ProtectedPipeConnect> connect_;
  bool accept_attempted_ = false;
  bool close_attempted_ = false;
  bool closed_ = false;
};

// The client end: the pipe's server must run as `owner` and be the pinned peer. `absent`, when
// given, is set when the pipe is not there yet (no server, or its one instance busy).
Result<std::shared_ptr<ProtectedLaunchConn>> DialProtectedLaunchPipe(
    const Context& ctx, std::string_view name, std::string_view owner,
    std::shared_ptr<ProtectedLaunchPeer> peer, bool* absent = nullptr);

}  // namespace vantora::protecteddeploy
