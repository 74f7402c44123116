#include "client/runtime/service/control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantora::service {

ControlChannel::ControlChannel(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

ControlChannel::~ControlChannel() {
  Close();
  if (wake_ >= 0) ::close(wake_);
}

Status ControlChannel::WriteByte(uint8_t byte) {
  for (;;) {
    std::unique_lock lock(mu_);
    if (fd_ < 0) return Error("file already closed");
    const ssize_t n = ::write(fd_, &byte, 1);
    if (n == 1) return OkStatus();
    if (n == 0) return Error("short write");
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) return Error::WithText("control_write_failed", std::strerror(err));
    // The child does not read: wait for room without holding the lock, so Close can end it.
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    lock.unlock();
    ::poll(fds, 2, -1);
  }
}

void ControlChannel::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

bool PowerQueue::TryPush(uint8_t byte) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || bytes_.size() >= kPowerQueueCapacity) return false;
    bytes_.push_back(byte);
  }
  cv_.notify_one();
  return true;
}

std::optional<uint8_t> PowerQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !bytes_.empty() || closed_; });
  if (closed_) return std::nullopt;
  const uint8_t byte = bytes_.front();
  bytes_.pop_front();
  return byte;
}

void PowerQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

PowerWriter::PowerWriter(ControlChannel& channel, PowerQueue& queue,
                         std::function<void(const Error&)> on_failure)
    : task_([&channel, &queue, on_failure = std::move(on_failure)] {
        // A child that went away must not end this process with SIGPIPE: the write reports
        // it instead, and the signal left pending on this thread dies with it.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        while (std::optional<uint8_t> byte = queue.Pop()) {
          if (Status s = channel.WriteByte(*byte); !s) {
            if (on_failure) on_failure(s.error());
            return;
          }
        }
      }) {}

PowerWriter::~PowerWriter() = default;

void readServiceControl(int fd, const Context& ctx, const std::function<void()>& cancel,
                        const std::function<void(bool suspend)>& power) {
  uint8_t buf[kControlReadBytes];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0 && fds[0].revents == 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    for (ssize_t i = 0; i < n; ++i) {
      if (!power) continue;
      if (buf[i] == kControlSuspend) power(true);
      if (buf[i] == kControlResume) power(false);
    }
    if (n <= 0) break;
  }
  if (cancel) cancel();
}

}  // namespace vantora::service
