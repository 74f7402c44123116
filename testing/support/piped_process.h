// A program a test starts and may kill: its standard output read line by line, its standard
// input kept open until the test ends it (a host that stops when its input ends).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vantora::testing {

struct PipedProcess {
  pid_t pid = -1;
  int out = -1;
  int in = -1;

  static PipedProcess Start(const std::vector<std::string>& args) {
    PipedProcess p;
    int out_pipe[2];
    int in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) return p;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    p.pid = ::fork();
    if (p.pid == 0) {
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::dup2(in_pipe[0], STDIN_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(in_pipe[0]);
    p.out = out_pipe[0];
    p.in = in_pipe[1];
    return p;
  }
  // The next line it prints (empty when it ends first).
  std::string Line() const {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  // Ends its input and waits: its exit status.
  int Stop() {
    ::close(in);
    in = -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  PipedProcess() = default;
  PipedProcess(PipedProcess&& o) noexcept : pid(o.pid), out(o.out), in(o.in) {
    o.pid = -1;
    o.out = -1;
    o.in = -1;
  }
  ~PipedProcess() {
    Kill();
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
  }
};

}  // namespace vantora::testing
