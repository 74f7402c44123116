// Server instances of local pipes ("\\.\pipe\<name>"): each instance waits for one client at a
// time; instances of one name made by one process share its endpoint. The first instance of a
// name makes this process its owner until the last instance closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/filesec/security_descriptor.h"
#include "client/runtime/platform/pipe/pipe_codes.h"
#include "client/runtime/platform/pipe/pipe_peer.h"
#include "client/runtime/platform/process/process_query.h"

namespace vantora::platform {

struct PipeInstanceOptions {
  // The pipe's security descriptor as SDDL, applied by the instance that creates the endpoint
  // (later instances share it): the endpoint's owner, mode and ACL follow it, so only the
  // accounts it allows can connect ("D:P(A;;GA;;;SY)(A;;0x12019b;;;<user>)" admits LocalSystem
  // and that user). Empty: only this process's account (and root) can connect.
  std::string security;
  // Fail with 5 when any instance of the name exists, in this process or another.
  bool first_instance = false;
  // 1…255 (255 = unlimited). Taken from the instance that creates the endpoint; an instance
  // beyond it fails with 231.
  uint32_t max_instances = kPipeUnlimitedInstances;
};

namespace pipe_internal {
struct InstanceState;
struct ConnectState;
}  // namespace pipe_internal

// How an overlapped connect stands.
enum class PipeConnectState : uint8_t { kPending = 0, kConnected = 1, kFailed = 2 };

// One overlapped connect of a server instance (ConnectNamedPipe over an OVERLAPPED record with an
// event of its own). The instance must outlive it, and it must not be disposed of while the system
// may still complete it: only once it ended (connected or failed) or the process keeps it for
// good. While it exists the instance takes no Accept.
class PipeConnectOperation {
 public:
  ~PipeConnectOperation();
  PipeConnectOperation(const PipeConnectOperation&) = delete;
  PipeConnectOperation& operator=(const PipeConnectOperation&) = delete;

  // Issues the connect: connected at once (a client was waiting, or was already connected,
  // 535); pending (997); failed on any other answer (a client that already left, a closed
  // instance). Once only.
  PipeConnectState Begin();
  // Waits up to `wait` for the operation's event, then asks its result without waiting:
  // connected; pending (996); failed once cancelled (995) or when the pipe broke (109, 233); any
  // other answer is an error.
  Result<PipeConnectState> Poll(std::chrono::milliseconds wait);
  // Asks the system to end the pending connect (CancelIoEx); the next Poll sees it end.
  Status Cancel();
  // Releases the event and the record; once.
  Status Dispose();

 private:
  friend class PipeInstance;
  PipeConnectOperation() = default;
  std::unique_ptr<pipe_internal::ConnectState> state_;
};

// One server instance. Accept, Read and Write may run on other threads while Disconnect or
// Close runs: those wake them (995) and wait until they have returned.
class PipeInstance {
 public:
  PipeInstance();
  PipeInstance(PipeInstance&&) noexcept;
  PipeInstance& operator=(PipeInstance&&) noexcept;
  PipeInstance(const PipeInstance&) = delete;
  PipeInstance& operator=(const PipeInstance&) = delete;
  ~PipeInstance();

  // Waits for a client (ConnectNamedPipe). Ok when one connected, also when one was already
  // connected (535 counts as success); 232 when the client had already left again (the
  // instance stays ready for the next Accept); 995 when the context ends or the instance is
  // disconnected or closed meanwhile; 6 on a closed instance.
  Status Accept(const Context& ctx);

  // At least one byte; 109 once the client has gone, 233 without a client, 995 when the
  // context ends or the instance is disconnected or closed meanwhile.
  Result<size_t> Read(const Context& ctx, std::span<char> buffer);
  // All of `data`; the same codes.
  Status Write(const Context& ctx, std::string_view data);

  // Prepares the instance's overlapped connect (its event and record): 6 on a closed instance,
  // 87 while an Accept or another connect operation is on it.
  Result<std::unique_ptr<PipeConnectOperation>> PrepareConnect();

  // Drops the client (DisconnectNamedPipe); the instance can Accept the next one.
  Status Disconnect();
  // Drops the client and the instance; the last instance of a name gives the name up. Closing
  // twice is fine.
  void Close();
  // Close, reporting whether the system closed the instance's handle; one it refused to close
  // stays as it was (with the client, if any).
  Status Release();

  bool Connected() const;
  const std::string& Name() const;

  // The connected client, pinned at Accept; 233 without one.
  Result<PipePeerInfo> Client() const;
  // The logon session of the client process (the identity port's table).
  Result<uint32_t> ClientSessionId() const;
  // A handle on the client process, proven to be the process that connected.
  Result<ProcessHandle> OpenClientProcess() const;
  // The connection's handle for calls that need it (impersonation); none without a client.
  // Still owned by the instance: valid only until Disconnect or Close.
  HandleRef Handle() const;
  // The instance's own handle: the connection once a client is connected, else the pipe it
  // serves; none once closed. Owned by the instance.
  HandleRef InstanceHandle() const;
  // What the system reports of the instance's handle (the server end); 6 once closed.
  Result<PipeHandleFacts> Facts() const;
  // The pipe's owner and access list, read from the instance's handle; 6 once closed.
  Result<SecurityDescriptor> Security() const;

 private:
  friend Result<PipeInstance> CreatePipeInstance(std::string_view, const PipeInstanceOptions&);
  std::unique_ptr<pipe_internal::InstanceState> state_;
};

// Creates a server instance of `name` (CreateNamedPipe). 123 for an invalid name, 87 for an
// invalid descriptor or instance count, 5 when the name is owned by another live process (or,
// with `first_instance`, by any instance at all), 231 when the name already has its maximum of
// instances. A socket left by a dead server is replaced.
Result<PipeInstance> CreatePipeInstance(std::string_view name, const PipeInstanceOptions& options);

// Creates the machine's pipe folder when it is missing (root: shared and sticky), so that
// servers of every account can use it.
Status EnsurePipeFolder();

}  // namespace vantora::platform
