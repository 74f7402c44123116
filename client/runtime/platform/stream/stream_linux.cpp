#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/runtime/platform/stream/stream.h"

namespace vantora::platform {

StreamHandle StandardInput() { return STDIN_FILENO; }
StreamHandle StandardOutput() { return STDOUT_FILENO; }
StreamHandle StandardError() { return STDERR_FILENO; }

bool WriteAll(StreamHandle stream, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(stream, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<size_t> ReadSome(StreamHandle stream, std::span<char> out) {
  for (;;) {
    const ssize_t n = ::read(stream, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error(std::string(std::strerror(errno)));
  }
}

Result<size_t> ReadSome(const Context& ctx, StreamHandle stream, std::span<char> out) {
  for (;;) {
    pollfd fds[2] = {{stream, POLLIN, 0}, {ctx.Wake().native(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error(std::string(std::strerror(errno)));
    }
    // Input that is already there is read before the end of the context counts.
    if (fds[0].revents == 0) {
      if (fds[1].revents != 0 || ctx.Done()) return *ctx.Err();
      continue;
    }
    const ssize_t n = ::read(stream, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Error(std::string(std::strerror(errno)));
  }
}

void ReportBrokenPipesOnThisThread() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
}

}  // namespace vantora::platform
