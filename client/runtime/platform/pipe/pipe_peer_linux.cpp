#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/pipe/pipe_codes.h"
#include "client/runtime/platform/pipe/pipe_peer.h"
#include "client/runtime/platform/process/proc_stat_linux.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; the C library headers of the build machine predate it
#endif

namespace vantora::platform::pipe_internal {
namespace {

Error PeerGone(std::string_view why) {
  return Error::Win(win::kErrorNoData, "pipe peer has gone: " + std::string(why));
}

// The kernel's reference to the peer process, or -1 with errno set (ENOPROTOOPT on kernels
// that cannot give one, ESRCH when the peer has been reaped).
int PeerPidFd(int fd) {
  int pidfd = -1;
  socklen_t len = sizeof(pidfd);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) return -1;
  return pidfd;
}

bool PidFdExited(int pidfd) {
  pollfd pfd{pidfd, POLLIN, 0};
  return poll(&pfd, 1, 0) != 0;
}

}  // namespace

Result<PinnedPeer> PinSocketPeer(HandleRef socket) {
  const int fd = socket.fd();
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error::Win(win::kErrorPipeNotConnected,
                      std::string("pipe peer credentials: ") + std::strerror(errno));
  }
  if (cred.pid <= 0) return PeerGone("no peer process");
  const int exact = PeerPidFd(fd);
  if (exact < 0 && errno == ESRCH) {
    return PeerGone("process " + std::to_string(cred.pid) + " has exited");
  }
  Result<ProcessHandle> process = OpenProcess(cred.pid);
  if (!process) {
    if (exact >= 0) close(exact);
    return PeerGone("process " + std::to_string(cred.pid) + " has exited");
  }
  if (exact >= 0) {
    // The pid names the peer as long as the peer runs: still running after the open proves the
    // open reached the peer itself.
    const bool exited = PidFdExited(exact);
    close(exact);
    if (exited) return PeerGone("process " + std::to_string(cred.pid) + " has exited");
  }
  // Without SO_PEERPIDFD (kernels before 6.5) the pid and start time read now are the best
  // identity there is; every later check still compares against them.
  PinnedPeer peer{
      PipePeerInfo{cred.pid, SidForUid(cred.uid), SidForGid(cred.gid), process->StartTicks()},
      std::move(*process)};
  return peer;
}

Result<ProcessHandle> ReopenPeer(const PipePeerInfo& info) {
  Result<ProcessHandle> process = OpenProcess(info.pid);
  if (!process) return process.error();
  if (process->StartTicks() != info.start_ticks) {
    return Error::Win(win::kErrorInvalidParameter,
                      "process " + std::to_string(info.pid) + " is not the pipe peer any more");
  }
  return process;
}

Result<PipePeerImage> PeerImage(const PinnedPeer& peer) {
  PipePeerImage image;
  Result<std::filesystem::path> path = peer.process.ImagePath();
  if (path) {
    image.name = path->filename().string();
    image.path = std::move(*path);
    return image;
  }
  if (peer.info.sid != LocalSystemSid()) return Error::Context("pipe peer image", path.error());
  ProcStat st;
  if (ReadProcStat(peer.info.pid, &st) != 0 || st.start_ticks != peer.info.start_ticks) {
    return PeerGone("process " + std::to_string(peer.info.pid) + " has exited");
  }
  image.name = st.comm;
  return image;
}

}  // namespace vantora::platform::pipe_internal
