/*
 * Runs a program as a child process and ends it together with its process group. The constructor
 * forks, then blocks on a close-on-exec pipe until that closes or delivers an errno, so a
 * constructed object already knows about a failed exec. Running() is the one place that reaps the
 * child and stores its status; WaitEnded(), Stop() and the destructor rely on it.
 * StartWithReadyLine() adds a second pipe on which the program writes a line once it is ready.
 */
#include "testing/xdisplay/test_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace vantora::testing::xdisplay {
namespace {

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The first line written to the pipe end `fd`; empty when none came within `limit` or the
// writer closed its end first.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string text;
  // Fixed once, so neither a signal nor a line arriving in pieces extends the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever, so an expired deadline has to leave here.
    if (left.count() <= 0) return {};
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buffer[256];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero means every write end is closed; a line begun but not finished is dropped.
    if (got <= 0) return {};
    text.append(buffer, static_cast<size_t>(got));
  }
  // One read can bring more than the line: "99\nabc" gives "99" and the rest is lost.
  text.resize(text.find('\n'));
  return text;
}

}  // namespace

TestChild::TestChild(const Options& options) {
  if (options.argv.empty()) {
    error_ = "no program";
    return;
  }
  // Both pointer arrays borrow the strings in `options` and are complete before the fork, as the
  // child should not allocate memory.
  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : options.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string log = options.log.empty() ? "/dev/null" : options.log.string();
  // The flag closes this descriptor on exec; the copies dup2 makes at 1 and 2 do not carry it and
  // stay open.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    error_ = "cannot open " + log + ": " + std::strerror(errno);
    return;
  }
  // The child reports a failed exec through this pipe; a clean exec closes it empty.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(out);
    return;
  }
  // Read before the fork: the child only makes system calls.
  const std::string folder = options.private_folder ? options.private_folder->string() : "";
  const char* private_folder = options.private_folder ? folder.c_str() : nullptr;
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between the fork and the line above.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Descriptor flags belong to one process, so clearing close-on-exec here leaves the parent's
    // copy closed to its other children.
    if (options.keep_fd) {
      int flags = ::fcntl(*options.keep_fd, F_GETFD);
      ::fcntl(*options.keep_fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    // Mounts made here stay in the child's namespace.
    if (private_folder != nullptr &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount("tmpfs", private_folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                 "mode=0755,size=16m") != 0)) {
      int code = errno;
      (void)!::write(report[1], &code, sizeof code);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // execve returns only when it failed.
    int code = errno;
    (void)!::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(out);
  ::close(report[1]);
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    return;
  }
  // The read ends with 0 bytes when exec closes the child's end, which works only because the
  // parent has closed its own write end first.
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  pid_ = pid;
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // The child is exiting after its report: reap it, then clear pid_ so that started() is false and
  // the destructor does not signal.
  if (got == sizeof code) {
    error_ = "cannot run " + options.argv[0] + ": " + std::strerror(code);
    WaitEnded(std::chrono::seconds(5));
    pid_ = -1;
  }
}

TestChild::~TestChild() {
  if (pid_ > 0 && !status_) Stop(std::chrono::seconds(5));
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool TestChild::Running() {
  // Once reaped, the pid may belong to another process, so it is not waited for again.
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

bool TestChild::WaitEnded(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Running() alone decides; the poll below is just a sleep that ends early, so its result can be
  // ignored.
  while (Running()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      // The process descriptor turns readable when the process ends.
      pollfd p{.fd = pidfd_, .events = POLLIN, .revents = 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // No process descriptor: the end of another process can only be polled for.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

bool TestChild::Stop(std::chrono::milliseconds grace) {
  // True for a child that ended earlier, false for one that never started.
  if (!Running()) return status_.has_value();
  // The child leads its own process group, so what it started goes with it.
  ::kill(-pid_, SIGTERM);
  // Members of the group may outlast their leader, hence the KILL even after a clean end.
  if (WaitEnded(grace)) {
    ::kill(-pid_, SIGKILL);
    return true;
  }
  ::kill(-pid_, SIGKILL);
  // Reaps the killed child. The result stays false because TERM was not enough.
  WaitEnded(std::chrono::seconds(30));
  return false;
}

ReadyLine StartWithReadyLine(TestChild::Options options,
                             const std::function<std::string(int fd)>& fd_argument,
                             std::chrono::milliseconds limit) {
  ReadyLine ready;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ready.error = std::string("pipe: ") + std::strerror(errno);
    return ready;
  }
  // A fork keeps descriptor numbers, so the parent's number is valid in the child: descriptor 7
  // can simply become the argument "7".
  options.argv.push_back(fd_argument(fds[1]));
  options.keep_fd = fds[1];
  ready.child = std::make_unique<TestChild>(options);
  ::close(fds[1]);
  // The parent's write end is closed by now; otherwise a program that died silently would hold the
  // read until the limit.
  if (ready.child->started()) {
    ready.line = ReadLine(fds[0], limit);
    if (ready.line.empty()) ready.error = options.argv[0] + " said nothing on its descriptor";
  } else {
    ready.error = ready.child->error();
  }
  ::close(fds[0]);
  return ready;
}

bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state follows the command name, which is in parentheses and may hold any character.
  size_t close = line.rfind(')');
  // In "57 (my prog) Z 1" the last parenthesis is at 11 and the state at 13.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& drop) {
  std::vector<std::string> names;
  for (const std::string& s : set) names.push_back(NameOf(s));
  names.insert(names.end(), drop.begin(), drop.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // Whole names are compared, so "PATH" does not remove "PATHEXT=x".
    for (const std::string& n : names) replaced = replaced || NameOf(entry) == n;
    if (!replaced) env.push_back(entry);
  }
  // Added after the filtering, so a name in both lists is still set. With DISPLAY=:0 and HOME=/r
  // in the environment, setting DISPLAY=:5 gives HOME=/r, DISPLAY=:5.
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

}  // namespace vantora::testing::xdisplay
