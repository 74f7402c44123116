// The signal handler only writes the signal number into a pipe (async-signal-safe); a thread
// owned by the watch reads it and runs the handler.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/process/stop_signal.h"

namespace vantora::platform {
namespace {

using win::ErrnoError;

// State::previous is indexed in step with this array, so previous[1] holds the old disposition of
// SIGTERM.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Write end of the active watch's pipe, or -1 when there is none. It is global because a signal
// handler gets no pointer to the watch.
std::atomic<int> g_signal_pipe{-1};
std::atomic<bool> g_active{false};

void OnSignal(int sig) {
  // The interrupted code may be about to read errno, so the write must not leave its own value
  // there.
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

StopEvent EventOf(int sig) {
  switch (sig) {
    case SIGINT:
      return StopEvent::kCtrlC;
    case SIGHUP:
      return StopEvent::kClose;
    default:
      return StopEvent::kShutdown;
  }
}

}  // namespace

// Also cleans up after a failed OnStopSignal: unset descriptors stay -1, and only the first
// `installed` dispositions are put back.
struct StopSignalWatch::State {
  ~State() {
    // Dispositions go back first, so that new signals stop coming to OnSignal before the pipe is
    // withdrawn and closed.
    for (size_t i = 0; i < installed; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
    g_signal_pipe.store(-1);
    if (thread.joinable()) {
      // The thread sleeps in poll without a timeout, so the stop request alone would not wake it;
      // the byte on the second pipe does.
      thread.request_stop();
      char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(stop_w, &byte, 1);
      thread.join();
    }
    for (int fd : {read_fd, write_fd, stop_r, stop_w}) {
      if (fd >= 0) ::close(fd);
    }
    // Cleared last, so that a new watch cannot install itself while this one is still restoring
    // and closing.
    g_active.store(false);
  }

  StopHandler handler;
  int read_fd = -1;
  int write_fd = -1;
  int stop_r = -1;
  int stop_w = -1;
  struct sigaction previous[std::size(kSignals)] = {};
  size_t installed = 0;
  std::jthread thread;
};

StopSignalWatch::StopSignalWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
StopSignalWatch::StopSignalWatch(StopSignalWatch&&) noexcept = default;
StopSignalWatch& StopSignalWatch::operator=(StopSignalWatch&&) noexcept = default;
StopSignalWatch::~StopSignalWatch() = default;

Result<StopSignalWatch> OnStopSignal(StopHandler handler) {
  bool expected = false;
  // From here State's destructor gives the slot back, on the error returns below as well.
  if (!g_active.compare_exchange_strong(expected, true)) {
    return Error::Win(win::kErrorAccessDenied, "a stop signal handler is already installed");
  }
  auto state = std::make_unique<StopSignalWatch::State>();
  state->handler = std::move(handler);
  int fds[2];
  // Non-blocking at both ends: OnSignal must not hang on a full pipe, and the thread's read loop
  // must end once the pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) return ErrnoError(errno, "signal pipe");
  state->read_fd = fds[0];
  state->write_fd = fds[1];
  if (::pipe2(fds, O_CLOEXEC) < 0) return ErrnoError(errno, "signal pipe");
  state->stop_r = fds[0];
  state->stop_w = fds[1];
  g_signal_pipe.store(state->write_fd);

  // State stays at one heap address when the watch is moved, so the thread can keep this pointer.
  StopSignalWatch::State* raw = state.get();
  raw->thread = std::jthread([raw](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{raw->read_fd, POLLIN, 0}, {raw->stop_r, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      unsigned char sig = 0;
      while (::read(raw->read_fd, &sig, 1) == 1) {
        if (raw->handler(EventOf(sig))) continue;
        // Not handled: the default action for this signal ends the process.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
        ::raise(sig);
      }
    }
  });

  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(kSignals[i], &sa, &raw->previous[i]) < 0) {
      return ErrnoError(errno, "install stop signal handler");
    }
    // If SIGHUP fails, installed is 2, and SIGINT and SIGTERM are restored.
    raw->installed = i + 1;
  }
  return StopSignalWatch(std::move(state));
}

}  // namespace vantora::platform
