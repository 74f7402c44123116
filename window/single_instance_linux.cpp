// The Linux side of the single instance: the runtime folder, the peer's user from
// SO_PEERCRED and the sending end of the hand-off over a Unix socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "client/runtime/platform/filesec/data_folder.h"
#include "window/handoff_wire.h"
#include "window/single_instance.h"

namespace vantora::window {
namespace {

using Clock = std::chrono::steady_clock;

// A folder that is this user's alone: a real folder (no link), owned by us, closed to others,
// in folders nobody else may change (made so when missing).
bool PrivateFolder(const QByteArray& path) {
  return platform::EnsureUserFolder(std::filesystem::path(path.toStdString()),
                                    platform::UserFolderAccess::kOwnerOnly)
      .has_value();
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool SameUserPeer(qintptr socket_descriptor) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(static_cast<int>(socket_descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) !=
      0) {
    return false;
  }
  return cred.uid == ::geteuid();
}

QString RuntimeFolder() {
  QByteArray base = qgetenv("XDG_RUNTIME_DIR");
  if (base.isEmpty() || !base.startsWith('/') || !PrivateFolder(base)) {
    base = "/tmp/vantora-" + QByteArray::number(::geteuid());
    if (!PrivateFolder(base)) return {};
  }
  QByteArray folder = base + "/vantora";
  if (!PrivateFolder(folder)) return {};
  return QString::fromLocal8Bit(folder);
}

HandoffResult SendHandoff(const QString& socket_path, quint32 tag, const QByteArray& data,
                          std::chrono::milliseconds timeout) {
  HandoffResult result;
  QByteArray path = socket_path.toLocal8Bit();
  sockaddr_un addr{};
  if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof(addr.sun_path)) return result;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.constData(), path.size());
  auto deadline = Clock::now() + timeout;

  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    ::close(fd);
    fd = -1;
    // The first instance holds the lock but may not be listening yet.
    if (RemainingMs(deadline) == 0) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!SameUserPeer(fd)) {
    ::close(fd);
    return result;
  }

  QByteArray message(kHeaderBytes, '\0');
  PutLe(message.data(), tag);
  PutLe(message.data() + 4, static_cast<quint32>(data.size()));
  message.append(data);
  qsizetype sent = 0;
  while (sent < message.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) break;
    ssize_t n = ::send(fd, message.constData() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the receiver may answer early and close; the answer still counts
    sent += n;
  }

  char reply[4];
  size_t got = 0;
  while (got < sizeof(reply)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) break;
    ssize_t n = ::recv(fd, reply + got, sizeof(reply) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == sizeof(reply)) {
    result.delivered = true;
    result.accepted = GetLe(reply) == 1;
  }
  return result;
}

}  // namespace vantora::window
