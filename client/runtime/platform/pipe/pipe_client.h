// The client end of local pipes: opening a pipe at once (no waiting for a free instance), after
// proving that the process serving the name is the expected program under the expected account,
// so a process squatting on the name never receives a byte.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/filesec/security_descriptor.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/platform/pipe/pipe_codes.h"
#include "client/runtime/platform/pipe/pipe_peer.h"
#include "client/runtime/platform/process/process_query.h"

namespace vantora::platform {

using PipeImageMatcher = std::function<bool(const PipePeerImage&)>;

// The program at `path`: the paths must be equal; when the path is hidden (a root server seen by
// another account) the kernel's short name must equal the first 15 bytes of its file name.
PipeImageMatcher ImageAt(std::filesystem::path path);
// Any program with this file name ("vantora-core"), compared case-insensitively; the short name
// is compared as above when the path is hidden.
PipeImageMatcher ImageNamed(std::string file_name);

// What the serving process must be. There is no way to open a pipe without one.
struct PipeServerCheck {
  Sid account;             // the account it runs as
  PipeImageMatcher image;  // its program; required

  // A service host: runs as LocalSystem.
  static PipeServerCheck LocalSystem(PipeImageMatcher image);
  // A host of this process's own account.
  static PipeServerCheck SameUser(PipeImageMatcher image);
};

namespace pipe_internal {
struct ClientState;
}

// An open client connection. Read and Write may run on other threads while Close runs: Close
// wakes them (995) and waits until they have returned.
class PipeClient {
 public:
  PipeClient();
  PipeClient(PipeClient&&) noexcept;
  PipeClient& operator=(PipeClient&&) noexcept;
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;
  ~PipeClient();

  // At least one byte; 109 once the server end has gone, 995 when the context ends or the
  // connection is closed meanwhile, 6 after Close.
  Result<size_t> Read(const Context& ctx, std::span<char> buffer);
  // All of `data`; the same codes.
  Status Write(const Context& ctx, std::string_view data);
  // Closing twice is fine.
  void Close();
  // Close, reporting whether the system closed the handle; one it refused to close stays open.
  Status Release();
  // What the system reports of the handle (the client end): the pipe's type, its instance
  // limit and the handle's modes; 6 once closed, an error when the pipe's record cannot be read
  // or was not written by the serving account.
  Result<PipeHandleFacts> Facts() const;
  // The pipe's owner and access list, read through the handle the first time they are asked for
  // (they stay the pipe's while a handle to it is open); 6 once closed.
  Result<SecurityDescriptor> Security() const;

  // The serving process as checked at open (GetNamedPipeServerProcessId and more).
  const PipePeerInfo& Server() const;
  // The connection's handle for checks on it (its flags); none once closed. Still owned by the
  // client: valid only until Close.
  HandleRef Handle() const;

 private:
  friend Result<PipeClient> OpenPipe(std::string_view, const PipeServerCheck&);
  std::unique_ptr<pipe_internal::ClientState> state_;
};

// Opens `name` as a client and checks its server before anything is written. 123 for an invalid
// name; 2 when no server serves the name (or it has just exited); 231 when every instance is
// busy; 5 when this account may not connect; kPipeServerUntrusted when the server runs as
// another account or another program, or its program cannot be established.
Result<PipeClient> OpenPipe(std::string_view name, const PipeServerCheck& check);

}  // namespace vantora::platform
