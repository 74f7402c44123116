#include "testing/protected/socket_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vantora::protecteddeploy::testing {

SocketStream::SocketStream(int fd) : fd_(fd) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

Status SocketStream::Await(short events) {
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mu_);
      if (fd_ < 0) return Error("use of closed connection");
      if (deadline_) {
        const auto left = *deadline_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return Error("i/o timeout");
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno));
    if (fds[1].revents != 0) {
      char drain[16];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      continue;
    }
    if (fds[0].revents != 0) return OkStatus();
  }
}

Result<size_t> SocketStream::Read(std::span<uint8_t> out) {
  if (Status ready = Await(POLLIN); !ready) return ready.error();
  const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
  if (n < 0) return Error(std::strerror(errno));
  return static_cast<size_t>(n);
}

Result<size_t> SocketStream::Write(std::span<const uint8_t> data) {
  if (Status ready = Await(POLLOUT); !ready) return ready.error();
  const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return Error(std::strerror(errno));
  return static_cast<size_t>(n);
}

Status SocketStream::SetDeadline(SteadyTime deadline) {
  {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }
  const char one = 1;
  (void)!::write(wake_[1], &one, 1);
  return OkStatus();
}

Status SocketStream::Close() {
  std::lock_guard lock(mu_);
  ++closes_;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (fail_close_) return Error("close refused");
  return OkStatus();
}

std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>> SocketStreamPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {std::make_shared<SocketStream>(fds[0]), std::make_shared<SocketStream>(fds[1])};
}

}  // namespace vantora::protecteddeploy::testing
