// The process at the other end of a local pipe connection: who connected (server side) or who
// listens (client side), pinned at connect time so a process that later exits and whose id is
// reused is never mistaken for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/platform/process/process_query.h"

namespace vantora::platform {

// A copyable description of the peer, taken when the connection was made.
struct PipePeerInfo {
  ProcessId pid = 0;
  Sid sid;                   // its user when it connected or listened (S-1-5-18 for root)
  Sid group;                 // its primary group then
  uint64_t start_ticks = 0;  // with the pid, the exact process
};

// What the system reports of an open pipe handle (GetFileType, GetNamedPipeInfo and
// GetNamedPipeHandleState): the handle is a pipe, of byte or message type, at the server or the
// client end, with the pipe's instance limit, in blocking or no-wait mode and byte or message
// read mode.
struct PipeHandleFacts {
  bool pipe = false;
  bool message_type = false;
  bool server_end = false;
  uint32_t max_instances = 0;
  bool no_wait = false;
  bool message_read = false;
};

// The peer's program as far as this process may see it.
struct PipePeerImage {
  // The program's absolute path; nothing when the kernel hides it (another account's process
  // when this one is not root).
  std::optional<std::filesystem::path> path;
  // The file name of `path`, else the kernel's short name of the process (at most 15 bytes).
  std::string name;
};

namespace pipe_internal {

// A pinned peer: its description plus a handle on that very process.
struct PinnedPeer {
  PipePeerInfo info;
  ProcessHandle process;
};

// Pins the peer of the connected `socket` (Linux: SO_PEERCRED for the account, and the kernel's
// own process reference, SO_PEERPIDFD, to prove that the process opened by pid is the peer and
// not a later process with a reused pid). Fails with 232 when the peer process has already
// exited.
Result<PinnedPeer> PinSocketPeer(HandleRef socket);

// Reopens the pinned process by pid and checks it is the same one (pid and start time).
Result<ProcessHandle> ReopenPeer(const PipePeerInfo& info);

// The peer's program (see PipePeerImage). The short-name fallback is used only for a root peer,
// whose account already proves more than a name could; for any other peer an unreadable path
// is an error, so a process cannot hide its program to pass a name check.
Result<PipePeerImage> PeerImage(const PinnedPeer& peer);

}  // namespace pipe_internal
}  // namespace vantora::platform
