// The control channel's writing end as a non-blocking pipe: a write that finds the pipe full
// waits for room together with the channel's own wake handle, so Close ends the wait.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/runtime/internal/context/handle_wait.h"
#include "client/runtime/service/control_channel.h"

namespace vantora::service {

ControlChannel::ControlChannel(platform::FileHandle pipe) : pipe_(std::move(pipe)) {
  if (pipe_.valid()) ::fcntl(pipe_.fd(), F_SETFL, ::fcntl(pipe_.fd(), F_GETFL) | O_NONBLOCK);
}

ControlChannel::~ControlChannel() { Close(); }

Status ControlChannel::WriteByte(uint8_t byte) {
  for (;;) {
    std::unique_lock lock(mu_);
    if (!pipe_.valid()) return Error("file already closed");
    const int fd = pipe_.fd();
    const ssize_t n = ::write(fd, &byte, 1);
    if (n == 1) return OkStatus();
    if (n == 0) return Error("short write");
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) return Error::WithText("control_write_failed", std::strerror(err));
    // The child does not read: wait for room without holding the lock, so Close can end it.
    const HandleWaitItem room{fd, HandleEvent::kWritable};
    lock.unlock();
    // Close ends the wait through the channel's context; the next turn then sees the pipe gone.
    Result<HandleWaitEnd> end = WaitForHandles(open_.ctx, std::span(&room, 1));
    if (!end) return Error::WithText("control_write_failed", end.error().Text());
  }
}

void ControlChannel::Close() {
  std::lock_guard lock(mu_);
  if (!pipe_.valid()) return;
  pipe_.Reset();
  open_.cancel.Cancel();
}

}  // namespace vantora::service
