// Helpers of the pipe integration tests: the test peer program run as a real child process,
// and waiting until a thread is blocked in its poll.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vantora::platform::testing {

// The test peer program beside the test program.
std::filesystem::path TestPeerPath();
// The test program itself.
std::filesystem::path SelfPath();

// A running vantora_pipe_testpeer with pipes on its standard input and output.
class TestPeer {
 public:
  TestPeer(const std::string& mode, const std::string& pipe_name, uid_t uid, gid_t gid,
           const std::string& sddl = "-");
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output (without the line feed); nothing on end of output or timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Closes its input and waits for it; returns the exit status (-1 when killed).
  int Finish();
  // Kills it with SIGKILL and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Blocks until thread `tid` of this process sleeps in poll (up to 20 s); false on timeout.
bool WaitUntilPolling(pid_t tid);

}  // namespace vantora::platform::testing
