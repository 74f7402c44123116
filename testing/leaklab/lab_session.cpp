// The lab's parts for a whole session: long-running processes in "machine", the tunnel's own
// counter beside the leak counter, and the cgroup an engine double joins.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "testing/leaklab/lab.h"

namespace vantora::testing::leaklab {
namespace {

namespace fsys = std::filesystem;

}  // namespace

// The moved-from object is left with -1 for its pid and both pipe ends, so its destructor neither
// signals a process nor closes a descriptor.
LabProcess::LabProcess(LabProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      in_(std::exchange(other.in_, -1)),
      seen_(std::move(other.seen_)) {}

// The process held until now is killed and reaped and its pipes are closed before the other's are
// taken over. Without the self check, assigning an object to itself would kill its own process.
LabProcess& LabProcess::operator=(LabProcess&& other) noexcept {
  if (this != &other) {
    Kill();
    Close();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    in_ = std::exchange(other.in_, -1);
    seen_ = std::move(other.seen_);
  }
  return *this;
}

LabProcess::~LabProcess() {
  Kill();
  Close();
}

// Each end is set to -1 once closed, so a second call cannot close a number the system has since
// given to another file.
void LabProcess::Close() {
  for (int* fd : {&out_, &in_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Returns the next line without its newline. An empty result means either an empty line or the end
// of the output, as the two are not told apart.
std::string LabProcess::Line() {
  std::string line;
  // What WaitForOutput has read comes first.
  if (const size_t end = seen_.find('\n'); end != std::string::npos) {
    line = seen_.substr(0, end);
    // With "ab\ncd" held in seen_ this returns "ab" and leaves "cd", which begins the next call's
    // line.
    seen_.erase(0, end + 1);
    return line;
  }
  // An unfinished line held in seen_ is continued from the pipe. Reading one byte at a time takes
  // nothing past the newline, so nothing has to be put back.
  line = std::exchange(seen_, {});
  char c;
  while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// True only when the whole line and its newline were written in one call; false when there is no
// input pipe.
bool LabProcess::Send(const std::string& line) {
  const std::string text = line + "\n";
  return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The guard matters beyond skipping work: kill with 0 or -1 would signal a whole group or every
// process it may reach. Reaping the child and clearing pid_ makes later calls, the destructor's
// included, do nothing.
void LabProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Gives the exit code, or -1 when there is no process or a signal ended it. SpawnIn's own codes
// (120, 121, 122 and 127) also come back through here.
int LabProcess::Wait() {
  if (pid_ <= 0) return -1;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  pollfd wait{pidfd, POLLIN, 0};
  // A pidfd turns readable when its process exits, which gives the wait a limit of 60 seconds.
  // Past that the process is killed, so the waitpid below returns.
  if (pidfd < 0 || ::poll(&wait, 1, 60'000) != 1) ::kill(pid_, SIGKILL);
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads until the text has been seen, for at most a minute in all. The text is not consumed: it
// stays in seen_ for Line, and waiting for it again succeeds at once.
bool LabProcess::WaitForOutput(std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (seen_.find(text) == std::string::npos) {
    // Worked out anew each round, so output that keeps coming without the text cannot extend the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (out_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      return false;
    }
    char buffer[1024];
    const ssize_t got = ::read(out_, buffer, sizeof(buffer));
    if (got <= 0) return false;  // it ended
    // The search runs over everything gathered, so a text split between two reads is still found.
    seen_.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

void LeakLab::UseTunnel(const std::string& link, const fsys::path& engine_exe,
                        const std::string& server, uint16_t server_port) {
  Result<std::string> cgroup = Resolvers().app_cgroup(engine_exe.string());
  if (!cgroup) throw std::runtime_error(cgroup.error().Text());
  // nft wants the path's depth below the cgroup root: "a/b/c" has two slashes, so its level is 3.
  const size_t level = 1 + std::count(cgroup->begin(), cgroup->end(), '/');
  // Made and deleted first, so the script also works when the table is there. The socket's
  // cgroup can be asked on the output hook only: the engine's packets to its server are marked
  // there (after the mirror's filters) and let pass uncounted on the way out.
  const std::string mark = "0x564c4142";
  // Rule order decides the counting in the post chain: loopback passes uncounted, packets on the
  // tunnel's link count as tunneled, the engine's marked packets pass uncounted, and whatever
  // remains counts as leaked. Making the table again starts both counters from zero.
  const std::string script =
      std::string("table inet ") + kLeakTable + " {}\ndelete table inet " + kLeakTable +
      "\ntable inet " + kLeakTable +
      " {\n  counter leaked {}\n  counter tunneled {}\n  chain out {\n"
      "    type filter hook output priority 300; policy accept;\n    ip daddr " +
      server + " tcp dport " + std::to_string(server_port) + " socket cgroupv2 level " +
      std::to_string(level) + " \"" + *cgroup + "\" meta mark set " + mark +
      "\n  }\n  chain post {\n"
      "    type filter hook postrouting priority 300; policy accept;\n"
      "    oifname \"lo\" accept\n    oifname \"" +
      link + "\" counter name \"tunneled\" accept\n    meta mark " + mark +
      " accept\n    counter name \"leaked\"\n  }\n}\n";
  if (Status s = ApplyScript(script); !s) throw std::runtime_error(s.error().Text());
}

uint64_t LeakLab::Tunneled() { return CounterPackets("tunneled"); }

fsys::path LeakLab::AppCgroupFolder(const fsys::path& exe) {
  Result<std::string> cgroup = Resolvers().app_cgroup(exe.string());
  if (!cgroup) throw std::runtime_error(cgroup.error().Text());
  return cgroup_root_ / *cgroup;
}

Result<pid_t> LeakLab::SpawnIn(const std::string& space, const fsys::path& cgroup,
                               const fsys::path& exe, uint32_t uid,
                               const std::vector<std::string>& args, int in_fd, int out_fd,
                               bool error_to_output) {
  std::vector<std::string> argv_text{exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here on. Both vectors are built
  // before the fork, so the child allocates nothing.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int ns = ::open(("/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
  const int procs_fd = ::open((cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (ns < 0 || procs_fd < 0) {
    for (int fd : {ns, procs_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return Error::WithText("lab_spawn", "cannot prepare " + exe.string());
  }
  // A failure in the child after this point is not returned to the caller: it shows only as the
  // child's exit code, while the parent already has a pid. The caller keeps ownership of in_fd and
  // out_fd.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in_fd >= 0) ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    if (error_to_output) ::dup2(out_fd, 2);
    // Joined before any socket exists: a socket belongs to the cgroup it was made in.
    if (::write(procs_fd, "0", 1) != 1) ::_exit(120);
    // The namespace is joined while still root, since setns needs that privilege.
    if (::setns(ns, CLONE_NEWNET) != 0) ::_exit(121);
    // Groups and gid go before the uid, because once setuid has given up root the other two would
    // be refused.
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(122);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ns);
  ::close(procs_fd);
  if (pid < 0) return Error::WithText("lab_spawn", "fork");
  return pid;
}

LabProcess LeakLab::Start(const fsys::path& exe, const std::vector<std::string>& args) {
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other programs the test starts; the copies dup2 makes on
  // 0 and 1 lose the flag and survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], in[0], in[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("leak lab: pipes");
  }
  // Runs as root with its error output left where the test's own goes. The child's pipe ends are
  // then closed here, as a write end kept open would stop the reader from ever seeing the end of
  // the output.
  Result<pid_t> pid = SpawnIn(machine_, AppCgroupFolder(exe), exe, 0, args, in[0], out[1], false);
  ::close(out[1]);
  ::close(in[0]);
  if (!pid) {
    ::close(out[0]);
    ::close(in[1]);
    throw std::runtime_error(pid.error().Text());
  }
  return LabProcess(*pid, out[0], in[1]);
}

}  // namespace vantora::testing::leaklab
