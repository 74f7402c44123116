/*
 * Runs socket reads and writes that another thread or the caller's context can stop. ReadSome and
 * WriteAll block only in WaitFor, which watches the socket together with the gate's eventfd; the
 * socket calls themselves never block. OpGate counts the operations inside, and Shut makes that
 * eventfd readable so that they return and leave. The caller enters the gate around these
 * functions, as they only receive its descriptor.
 */
#include "client/runtime/platform/pipe/pipe_io_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "client/runtime/internal/context/handle_wait.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/pipe/pipe_codes.h"

namespace vantora::platform::pipe_internal {
namespace {

Error Broken(std::string_view what, std::string_view detail) {
  return Error::Win(win::kErrorBrokenPipe,
                    std::string(what) + ": the pipe has been ended (" + std::string(detail) + ")");
}

// These three codes mean the peer or the connection is gone, so they get the broken-pipe error;
// other errno values are reported as an invalid parameter.
Error SocketError(std::string_view what, int err) {
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return Broken(what, std::strerror(err));
  return Error::Win(win::kErrorInvalidParameter, std::string(what) + ": " + std::strerror(err));
}

}  // namespace

// EFD_NONBLOCK lets Reopen drain the counter without hanging when no Shut came before it.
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

// Setting `shut_` first stops new entries, so `inside_` can only fall while this waits. The wait
// releases the mutex, which Leave needs. A thread that itself holds an entry must not call this,
// or it waits for itself forever.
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
  // One read resets the eventfd counter to zero however many Shuts added to it. Left undrained, it
  // would end every later wait at once with kGate.
  [[maybe_unused]] ssize_t n = read(wake_fd_, &value, sizeof(value));
  shut_ = false;
}

Result<WaitResult> WaitFor(int fd, short events, int gate_fd, const Context& ctx) {
  // The gate before the pipe: a closing end stops its waits even while data keeps coming.
  const std::array items{
      HandleWaitItem{gate_fd, HandleEvent::kReadable},
      HandleWaitItem{fd, (events & POLLOUT) != 0 ? HandleEvent::kWritable : HandleEvent::kReadable}};
  Result<HandleWaitEnd> end = WaitForHandles(ctx, items);
  if (!end) return end.error();
  if (end->kind != HandleWaitEnd::Kind::kReady) return WaitResult::kContext;
  if (end->Ready(0)) return WaitResult::kGate;
  return WaitResult::kReady;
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
  // Needed before the loop: recv with a zero length can return 0, which would be taken for the end
  // of the stream.
  if (buffer.empty()) return size_t{0};
  for (;;) {
    Result<WaitResult> waited = WaitFor(fd, POLLIN, gate_fd, ctx);
    if (!waited) return waited.error();
    if (*waited != WaitResult::kReady) return AbortedError(what, ctx, *waited);
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Broken(what, "end of stream");
    // Readiness may be gone by the time recv runs. Going back to WaitFor checks the gate and the
    // context again.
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
      // A send may take only part: if 4 of 10 bytes go out, the next round waits again and sends
      // the other 6. MSG_NOSIGNAL turns a vanished reader into EPIPE instead of a SIGPIPE.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return SocketError(what, errno);
  }
  return OkStatus();
}

}  // namespace vantora::platform::pipe_internal
