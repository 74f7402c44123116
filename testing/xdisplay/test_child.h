// Test support: a program started by a test that never outlives it. The child is told by the
// kernel to die with the test process (so a crashed or killed test leaves nothing behind), and
// the object ends it on destruction, with what it started in turn (it leads its own process
// group).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantora::testing::xdisplay {

class TestChild {
 public:
  struct Options {
    std::vector<std::string> argv;         // argv[0] is the program's path
    std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
    std::filesystem::path log;             // standard output and error; /dev/null when empty
    std::optional<int> keep_fd;            // a descriptor the child inherits as it is
    // A folder the child (and what it starts) sees empty and as its own: an empty file system
    // mounted over it in a mount namespace of the child's. Needs root.
    std::optional<std::filesystem::path> private_folder;
  };

  // Starts the program; `error` says why when it could not be started.
  explicit TestChild(const Options& options);
  ~TestChild();
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // True while the process has not ended (reaps it when it has).
  bool Running();
  // TERM to its process group, then KILL when it has not ended within `grace`. True when it
  // ended on the TERM.
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // The exit status as waitpid gave it, once ended.
  std::optional<int> status() const { return status_; }

 private:
  bool WaitEnded(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the process has ended
  std::optional<int> status_;
  std::string error_;
};

// A program that says it is ready by writing one line to a descriptor it is given (a server's
// display number, a bus's address). It inherits the write end of a pipe, whose number
// `fd_argument` turns into its last argument.
struct ReadyLine {
  std::unique_ptr<TestChild> child;
  std::string line;   // without its newline; empty when none came within the limit
  std::string error;  // why there is no line
};
ReadyLine StartWithReadyLine(TestChild::Options options,
                             const std::function<std::string(int fd)>& fd_argument,
                             std::chrono::milliseconds limit);

// Whether the process `pid` runs no more (gone, or ended and not yet reaped by its parent).
bool ProcessEnded(pid_t pid);

// The current environment with `set` entries replacing or adding and `drop` names removed.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& drop = {});

}  // namespace vantora::testing::xdisplay
