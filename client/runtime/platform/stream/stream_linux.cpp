/*
 * Implements the stream calls directly on file descriptors with read and write, turning
 * interrupted calls into retries. The read with a context first waits for input or the end of the
 * context, then reads once.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/runtime/internal/context/handle_wait.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::platform {

StreamHandle StandardInput() { return HandleRef(STDIN_FILENO); }
StreamHandle StandardOutput() { return HandleRef(STDOUT_FILENO); }
StreamHandle StandardError() { return HandleRef(STDERR_FILENO); }

bool WriteAll(StreamHandle stream, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(stream.fd(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as refused, since retrying it could loop forever.
    if (n <= 0) return false;
    // Drops what was taken: if 2 bytes of "hello" went out, the next round writes "llo".
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<size_t> ReadSome(StreamHandle stream, std::span<char> out) {
  for (;;) {
    const ssize_t n = ::read(stream.fd(), out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error(std::string(std::strerror(errno)));
  }
}

Result<size_t> ReadSome(const Context& ctx, StreamHandle stream, std::span<char> out) {
  const HandleWaitItem input{stream.native(), HandleEvent::kReadable};
  for (;;) {
    Result<HandleWaitEnd> end = WaitForHandles(ctx, std::span(&input, 1));
    if (!end) return end.error();
    // The wait ended without input, so the context is over and its error is the answer.
    if (end->kind != HandleWaitEnd::Kind::kReady) return *ctx.Err();
    const ssize_t n = ::read(stream.fd(), out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    // On a non-blocking stream the input may be gone by the time of the read; going back to the
    // wait keeps the context in charge.
    if (errno == EINTR || errno == EAGAIN) continue;
    return Error(std::string(std::strerror(errno)));
  }
}

void ReportBrokenPipesOnThisThread() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // With SIGPIPE blocked, the write returns EPIPE instead of the signal ending the process. The
  // mask belongs to the calling thread, and threads it creates later inherit it.
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
}

}  // namespace vantora::platform
