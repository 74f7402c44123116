// The pipe folder on Linux: opening it without following links, having it made (sticky and
// writable by every account, like the global pipe name space) and checking who may change it;
// socket addresses of endpoints inside it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::platform::pipe_internal {

// Opens PipeFolder() (O_RDONLY | O_DIRECTORY, links refused). With `create`, a missing folder is
// made with the machine root (EnsureMachineRoot): mode 1777 owned by root in a machine root made
// by root, else 0700 (a per-account machine root). The folder must be owned by root or by this
// process's user (root accepts only root), and a folder writable by group or others must be sticky;
// anything else fails with 5. A missing folder without `create` fails with 2.
Result<FileHandle> OpenPipeFolder(bool create);

// Makes the pipe folder: the emulated machine makes it with its root, by the machine's owner.
Status MakePipeFolder();

// A socket address naming `leaf` inside the open folder `dirfd` through /proc/self/fd, which
// keeps the address short whatever the machine root's length and resolves the folder exactly.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};
Result<SocketAddress> EndpointAddress(int dirfd, std::string_view leaf);
// A socket address naming the socket file open (O_PATH) as `fd`, through /proc/self/fd.
Result<SocketAddress> FileAddress(int fd);

// The record an endpoint publishes beside its socket, "<leaf>.pipe": what a client learns of the
// pipe through its handle on Windows (its instance limit), one line "max-instances=<n>".
inline constexpr std::string_view kPipeRecordSuffix = ".pipe";
std::string PipeRecordLine(uint32_t max_instances);

// The instance limit in the record of `leaf` in the open pipe folder, believed only when the
// record is a regular file owned by `owner` (the serving account).
Result<uint32_t> ReadPipeRecord(int dirfd, const std::string& leaf, uid_t owner);

}  // namespace vantora::platform::pipe_internal
