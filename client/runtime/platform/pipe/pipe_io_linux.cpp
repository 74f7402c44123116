#include "client/runtime/platform/pipe/pipe_io_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/pipe/pipe_codes.h"

namespace vantora::platform::pipe_internal {
namespace {

Error Broken(std::string_view what, std::string_view detail) {
  return Error::Win(win::kErrorBrokenPipe,
                    std::string(what) + ": the pipe has been ended (" + std::string(detail) + ")");
}

Error SocketError(std::string_view what, int err) {
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return Broken(what, std::strerror(err));
  return Error::Win(win::kErrorInvalidParameter, std::string(what) + ": " + std::strerror(err));
}

// No timer ends a context of a clock that runs none: the poll wakes at its deadline itself
// (rounded up to the next millisecond, so it never wakes early and spins).
int PollTimeout(const Context& ctx) {
  if (ctx.clock().RunsTimers()) return -1;
  std::optional<Duration> left = ctx.Remaining();
  if (!left) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : static_cast<int>(ms);
}

}  // namespace

OpGate::OpGate() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

OpGate::~OpGate() { close(wake_fd_); }

bool OpGate::Enter() {
  std::lock_guard lock(mu_);
  if (shut_) return false;
  ++inside_;
  return true;
}

void OpGate::Leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0) cv_.notify_all();
}

void OpGate::Shut() {
  std::unique_lock lock(mu_);
  shut_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
  cv_.wait(lock, [&] { return inside_ == 0; });
}

void OpGate::Reopen() {
  std::lock_guard lock(mu_);
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = read(wake_fd_, &value, sizeof(value));
  shut_ = false;
}

Result<WaitResult> WaitFor(int fd, short events, int gate_fd, const Context& ctx, short* revents) {
  pollfd fds[3] = {{fd, events, 0}, {gate_fd, POLLIN, 0}, {ctx.Wake().native(), POLLIN, 0}};
  for (;;) {
    // The context first: an ended context wins over data that happens to be ready.
    if (ctx.Done()) return WaitResult::kContext;
    const int n = poll(fds, 3, PollTimeout(ctx));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Win(win::kErrorInvalidParameter, std::string("poll: ") + std::strerror(errno));
    }
    if (fds[2].revents != 0) return WaitResult::kContext;
    if (fds[1].revents != 0) return WaitResult::kGate;
    if (fds[0].revents != 0) {
      if (revents != nullptr) *revents = fds[0].revents;
      return WaitResult::kReady;
    }
  }
}

Error AbortedError(std::string_view what, const Context& ctx, WaitResult why) {
  std::string text(what);
  if (why == WaitResult::kContext) {
    std::optional<Error> err = ctx.Err();
    text += ": " + (err ? err->Text() : std::string("context canceled"));
  } else {
    text += ": the pipe handle was closed";
  }
  return Error::Win(win::kErrorOperationAborted, std::move(text));
}

Result<size_t> ReadSome(int fd, int gate_fd, const Context& ctx, std::span<char> buffer,
                        std::string_view what) {
  if (buffer.empty()) return size_t{0};
  for (;;) {
    Result<WaitResult> waited = WaitFor(fd, POLLIN | POLLRDHUP, gate_fd, ctx);
    if (!waited) return waited.error();
    if (*waited != WaitResult::kReady) return AbortedError(what, ctx, *waited);
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Broken(what, "end of stream");
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return SocketError(what, errno);
  }
}

Status WriteAll(int fd, int gate_fd, const Context& ctx, std::string_view data,
                std::string_view what) {
  while (!data.empty()) {
    Result<WaitResult> waited = WaitFor(fd, POLLOUT, gate_fd, ctx);
    if (!waited) return waited.error();
    if (*waited != WaitResult::kReady) return AbortedError(what, ctx, *waited);
    const ssize_t n = send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return SocketError(what, errno);
  }
  return OkStatus();
}

}  // namespace vantora::platform::pipe_internal
