// The state of an open pipe client on Linux, shared by the client's sources: the connection, the
// pinned server, the socket file it reached, and what it learned of the pipe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/filesec/security_descriptor.h"
#include "client/runtime/platform/pipe/pipe_io_linux.h"
#include "client/runtime/platform/pipe/pipe_peer.h"

namespace vantora::platform::pipe_internal {

struct ClientState {
  OpGate gate;
  mutable std::mutex mu;
  FileHandle conn;
  FileHandle socket_file;  // O_PATH on the pipe's socket file, the one connected to
  PinnedPeer server;
  // The pipe's instance limit from the server's record, or why it is not known.
  Result<uint32_t> max_instances = Error("pipe record not read");
  // The pipe's security once first read: it stays the pipe's while a handle to it is open, even
  // after the server has closed its own.
  std::optional<SecurityDescriptor> security;
  std::string name;
  bool closed = false;
};

inline Error ClosedClient(std::string_view what) {
  return Error::Win(win::kErrorInvalidHandle, std::string(what) + ": the pipe is closed");
}

}  // namespace vantora::platform::pipe_internal
