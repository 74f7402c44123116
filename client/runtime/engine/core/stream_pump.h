// Feeds a core's standard input from a private copy of its configuration and drains its output
// streams, on one thread of its own, until every stream has ended or the pump is stopped. The
// pump owns the pipe ends it is given.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "client/runtime/platform/base/file_handle.h"

namespace vantora::engine {

class StreamPump {
 public:
  struct Options {
    platform::FileHandle stdin_pipe;   // writing end of the child's standard input
    std::string stdin_bytes;           // written, then the stream is closed; wiped afterwards
    platform::FileHandle stdout_pipe;  // reading ends of the child's output
    platform::FileHandle stderr_pipe;
    std::function<void(std::string_view)> output;  // receives both output streams
    std::function<void(size_t)> stdin_written;
    std::function<void()> stdin_eof;  // every byte of the input was handed over
  };

  explicit StreamPump(Options options);
  ~StreamPump();  // Stop() and join
  StreamPump(const StreamPump&) = delete;
  StreamPump& operator=(const StreamPump&) = delete;

  // True once every stream has ended; waits at most `limit` of real time.
  bool WaitFinished(std::chrono::milliseconds limit);
  // Closes whatever is still open and ends the thread.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vantora::engine
