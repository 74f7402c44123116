// Requests to stop this process: Ctrl+C, close, shutdown (SIGINT, SIGHUP, SIGTERM here),
// delivered to a handler on an ordinary thread rather than in a signal handler.
#pragma once

#include <functional>
#include <memory>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

enum class StopEvent {
  kCtrlC = 0,     // SIGINT
  kClose = 2,     // SIGHUP: the console or session went away
  kShutdown = 6,  // SIGTERM
};

// Returns true when it handled the event; false lets the default action end the process.
using StopHandler = std::function<bool(StopEvent)>;

class StopSignalWatch {
 public:
  struct State;
  StopSignalWatch() = default;
  explicit StopSignalWatch(std::unique_ptr<State> state);
  StopSignalWatch(StopSignalWatch&&) noexcept;
  StopSignalWatch& operator=(StopSignalWatch&&) noexcept;
  // Restores the previous dispositions and joins the handler thread.
  ~StopSignalWatch();

 private:
  std::unique_ptr<State> state_;
};

// Installs the handler for SIGINT, SIGTERM and SIGHUP until the watch is destroyed. One watch
// at a time per process (5 while another is active).
Result<StopSignalWatch> OnStopSignal(StopHandler handler);

}  // namespace vantora::platform
