/*
 * Moves a child's standard streams through a single poll loop on a worker thread. The constructor
 * fills the shared State, makes the descriptors non-blocking and only then starts the thread, so
 * Run works on the streams alone from there on. Stop writes to an eventfd that sits in the same
 * poll set, and the destructor calls it before joining. Once the loop ends, Run closes what is
 * left, wipes the input and sets finished under mu, which is what WaitFinished waits for. The
 * callbacks run on the worker thread without mu held.
 */
#include "client/runtime/engine/core/stream_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "client/runtime/internal/crypto/secure.h"

namespace vantora::engine {

struct StreamPump::State {
  Options options;
  int stop_fd = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;

  ~State() {
    for (int fd : {options.stdin_fd, options.stdout_fd, options.stderr_fd, stop_fd}) {
      if (fd >= 0) ::close(fd);
    }
    crypto::SecureWipe(std::span<char>(options.stdin_bytes.data(), options.stdin_bytes.size()));
  }

  // Setting the variable to -1 takes the stream out of the loop condition and out of poll, which
  // skips negative descriptors, and keeps ~State from closing the same number a second time.
  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void Run() {
    // A write to a pipe whose reader is gone must fail with EPIPE here, not end the process.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    Options& o = options;
    size_t offset = 0;
    if (o.stdin_fd >= 0 && o.stdin_bytes.empty()) {
      CloseFd(o.stdin_fd);
      if (o.stdin_eof) o.stdin_eof();
    }
    char buf[16384];
    while (o.stdin_fd >= 0 || o.stdout_fd >= 0 || o.stderr_fd >= 0) {
      pollfd fds[4] = {{stop_fd, POLLIN, 0},
                       {o.stdin_fd, POLLOUT, 0},
                       {o.stdout_fd, POLLIN, 0},
                       {o.stderr_fd, POLLIN, 0}};
      int n = ::poll(fds, 4, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Tested before the streams, so a stop ends the loop even while they still have data; output
      // not yet read is then dropped.
      if (fds[0].revents != 0) break;
      if (o.stdin_fd >= 0 && fds[1].revents != 0) {
        ssize_t w =
            ::write(o.stdin_fd, o.stdin_bytes.data() + offset, o.stdin_bytes.size() - offset);
        if (w > 0) {
          // A pipe may take only part of the input: with 10 bytes to send and 4 accepted, offset
          // becomes 4 and the next round offers the last 6.
          offset += static_cast<size_t>(w);
          if (o.stdin_written) o.stdin_written(static_cast<size_t>(w));
          if (offset == o.stdin_bytes.size()) {
            CloseFd(o.stdin_fd);
            if (o.stdin_eof) o.stdin_eof();
          }
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          CloseFd(o.stdin_fd);  // the core closed its input early
        }
      }
      for (int i : {2, 3}) {
        int& fd = i == 2 ? o.stdout_fd : o.stderr_fd;
        // Any event leads to a read, not just POLLIN, because a closed writer may show up as
        // POLLHUP alone; read then returns 0 and the stream is closed.
        if (fd < 0 || fds[i].revents == 0) continue;
        ssize_t r = ::read(fd, buf, sizeof(buf));
        if (r > 0) {
          if (o.output) o.output(std::string_view(buf, static_cast<size_t>(r)));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          CloseFd(fd);
        }
      }
    }
    CloseFd(o.stdin_fd);
    CloseFd(o.stdout_fd);
    CloseFd(o.stderr_fd);
    crypto::SecureWipe(std::span<char>(o.stdin_bytes.data(), o.stdin_bytes.size()));
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
  }
};

StreamPump::StreamPump(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (int fd : {state_->options.stdin_fd, state_->options.stdout_fd, state_->options.stderr_fd}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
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
  if (state_->stop_fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(state_->stop_fd, &one, sizeof(one));
  }
}

}  // namespace vantora::engine
