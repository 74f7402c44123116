// The pump as one poll loop over non-blocking pipe ends, with an eventfd to stop it.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "client/runtime/engine/core/stream_pump.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::engine {

// Both the pump object and the thread's lambda hold this state, so it lasts until the later of
// them lets go. Once the thread has started, Run alone works on the stream handles and the input;
// finished is shared under mu, and stop is signalled through its descriptor.
struct StreamPump::State {
  Options options;
  platform::FileHandle stop;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;

  ~State() {
    crypto::SecureWipe(std::span<char>(options.stdin_bytes.data(), options.stdin_bytes.size()));
  }

  void Run() {
    // A write to a pipe whose reader is gone must fail with EPIPE here, not end the process.
    platform::ReportBrokenPipesOnThisThread();

    Options& o = options;
    size_t offset = 0;
    // With nothing to send, write would return 0 and the branch below would never close the pipe,
    // so empty input is ended here and still reported through stdin_eof.
    if (o.stdin_pipe.valid() && o.stdin_bytes.empty()) {
      o.stdin_pipe.Reset();
      if (o.stdin_eof) o.stdin_eof();
    }
    char buf[16384];
    while (o.stdin_pipe.valid() || o.stdout_pipe.valid() || o.stderr_pipe.valid()) {
      // The set is rebuilt each round so that a stream closed in the last one drops out. The
      // indexes matter: 0 is the stop event, 1 the input, and 2 and 3 are picked by the read loop
      // below.
      pollfd fds[4] = {{stop.fd(), POLLIN, 0},
                       {o.stdin_pipe.fd(), POLLOUT, 0},
                       {o.stdout_pipe.fd(), POLLIN, 0},
                       {o.stderr_pipe.fd(), POLLIN, 0}};
      int n = ::poll(fds, 4, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if (o.stdin_pipe.valid() && fds[1].revents != 0) {
        ssize_t w = ::write(o.stdin_pipe.fd(), o.stdin_bytes.data() + offset,
                            o.stdin_bytes.size() - offset);
        if (w > 0) {
          offset += static_cast<size_t>(w);
          if (o.stdin_written) o.stdin_written(static_cast<size_t>(w));
          if (offset == o.stdin_bytes.size()) {
            o.stdin_pipe.Reset();
            if (o.stdin_eof) o.stdin_eof();
          }
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          o.stdin_pipe.Reset();  // the core closed its input early
        }
      }
      for (int i : {2, 3}) {
        platform::FileHandle& pipe = i == 2 ? o.stdout_pipe : o.stderr_pipe;
        if (!pipe.valid() || fds[i].revents == 0) continue;
        ssize_t r = ::read(pipe.fd(), buf, sizeof(buf));
        if (r > 0) {
          // The view points into buf, which the next read overwrites, so the callback must copy
          // what it wants to keep.
          if (o.output) o.output(std::string_view(buf, static_cast<size_t>(r)));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          pipe.Reset();
        }
      }
    }
    o.stdin_pipe.Reset();
    o.stdout_pipe.Reset();
    o.stderr_pipe.Reset();
    crypto::SecureWipe(std::span<char>(o.stdin_bytes.data(), o.stdin_bytes.size()));
    {
      // Set under mu so that a waiter cannot test the predicate, miss the change and then sleep
      // through the notify.
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
  }
};

StreamPump::StreamPump(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // O_NONBLOCK is added to the flags already set, before the thread starts. Without it a write
  // larger than the room in the pipe could block the only thread, and output would go unread while
  // the child waits to print.
  for (const platform::FileHandle* pipe :
       {&state_->options.stdin_pipe, &state_->options.stdout_pipe, &state_->options.stderr_pipe}) {
    if (pipe->valid()) ::fcntl(pipe->fd(), F_SETFL, ::fcntl(pipe->fd(), F_GETFL) | O_NONBLOCK);
  }
  thread_ = std::thread([s = state_] { s->Run(); });
}

StreamPump::~StreamPump() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

bool StreamPump::WaitFinished(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->finished; });
}

void StreamPump::Stop() {
  uint64_t one = 1;
  // The eventfd is never read, so one write keeps it readable: a stop that comes before the loop
  // reaches poll is still seen, and a repeated one changes nothing.
  if (state_->stop.valid()) {
    [[maybe_unused]] ssize_t n = ::write(state_->stop.fd(), &one, sizeof(one));
  }
}

}  // namespace vantora::engine
