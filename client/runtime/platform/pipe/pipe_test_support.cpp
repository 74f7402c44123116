/*
 * Runs the peer program as a child process connected by two pipes, and detects when a thread is
 * blocked in poll. The constructor forks and execs, ReadLine cuts the child's output into lines,
 * and Finish closes the child's input before reaping it. Finish sets pid_ and in_ back to -1, so
 * it can follow Kill, and the destructor can follow either.
 */
#include "client/runtime/platform/pipe/pipe_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

namespace vantora::platform::testing {

std::filesystem::path SelfPath() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::filesystem::path TestPeerPath() { return SelfPath().parent_path() / "vantora_pipe_testpeer"; }

TestPeer::TestPeer(const std::string& mode, const std::string& pipe_name, uid_t uid, gid_t gid,
                   const std::string& sddl) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  const std::string exe = TestPeerPath().string();
  const std::string uid_text = std::to_string(uid);
  const std::string gid_text = std::to_string(gid);
  // Built before the fork, so the child needs no allocation between fork and exec; another thread
  // could have held the heap lock at that moment.
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()),
                             const_cast<char*>(mode.c_str()),
                             const_cast<char*>(pipe_name.c_str()),
                             const_cast<char*>(uid_text.c_str()),
                             const_cast<char*>(gid_text.c_str()),
                             const_cast<char*>(sddl.c_str()),
                             nullptr};
  pid_ = fork();
  if (pid_ == 0) {
    // The dup2 copies lose close-on-exec and survive execv, while the four original descriptors
    // close there. Otherwise the peer would hold the write end of its own input and never see it
    // end.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

TestPeer::~TestPeer() {
  if (pid_ > 0) Finish();
  if (out_ >= 0) close(out_);
}

std::optional<std::string> TestPeer::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come first, so one read that brought "a\nb\n" serves two calls, the second
    // without polling.
    if (size_t eol = buffered_.find('\n'); eol != std::string::npos) {
      std::string line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out_, buf, sizeof(buf));
    // On end of output an unfinished last line stays in buffered_ and is not returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

int TestPeer::Finish() {
  // Must precede waitpid: the peer runs until its input ends, so waiting first would block
  // forever.
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void TestPeer::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  Finish();
}

bool WaitUntilPolling(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  std::vector<std::string> wanted;
#ifdef SYS_poll
  // The trailing space makes the whole number match: "7 " does not accept a line starting with "72
  // ".
  wanted.push_back(std::to_string(SYS_poll) + " ");
#endif
#ifdef SYS_ppoll
  wanted.push_back(std::to_string(SYS_ppoll) + " ");
#endif
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    for (const std::string& prefix : wanted) {
      if (line.starts_with(prefix)) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

}  // namespace vantora::platform::testing
