// Test-only: a pipe client program (the client identity tests' small client, or a copy of it)
// running as another account: it opens the named pipe, checking that this test program serves
// it as root, sends one line and prints what came back before the server closed ("reply <text>"
// or "closed"). Killed when destroyed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "testing/identity/identity_test_support.h"

namespace vantora::testing {

class PipeClientProcess {
 public:
  PipeClientProcess(const std::filesystem::path& exe, const platform::testing::Account& account,
                    const std::string& pipe) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string exe_text = exe.string();
    const std::string server = std::filesystem::read_symlink("/proc/self/exe").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 ||
          ::setuid(account.uid) != 0) {
        ::_exit(125);
      }
      ::execl(exe_text.c_str(), exe_text.c_str(), pipe.c_str(), server.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~PipeClientProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
    if (out_ >= 0) ::close(out_);
  }
  PipeClientProcess(const PipeClientProcess&) = delete;
  PipeClientProcess& operator=(const PipeClientProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything the client printed, once it has ended. A client still waiting for its reply after
  // 20 s is killed, so a server that keeps it without answering fails the test instead of
  // holding it up.
  std::string Output() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[256];
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = ::read(out_, buf, sizeof buf);
      ended = n <= 0;
      if (!ended) text.append(buf, static_cast<size_t>(n));
    }
    if (!ended && pid_ > 0) ::kill(pid_, SIGKILL);
    Reap();
    return text;
  }

  void Reap() {
    if (pid_ <= 0) return;
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace vantora::testing
