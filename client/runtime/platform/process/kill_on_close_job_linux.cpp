// Kill-on-close job on Linux. The kernel has no job object that survives its owner, so a keeper
// process stands in for it: forked from the owner, in a session of its own, connected by a
// socket whose only other end the owner holds. When that socket reaches end of file the owner is
// gone and the keeper ends every member: the process groups of the children the owner started
// (each child leads one), their sessions, and all their descendants, found through /proc and
// frozen with SIGSTOP first so no member can fork or re-parent out of sight before SIGKILL.
//
// The keeper is forked from a process that may run many threads, so it only makes system calls
// and uses memory mapped before the fork.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/base/fault_points.h"
#include "client/runtime/platform/process/job_hooks.h"
#include "client/runtime/platform/process/kill_on_close_job.h"
#include "client/runtime/platform/process/proc_stat_linux.h"

namespace vantora::platform {
namespace {

using win::ErrnoError;

enum : uint32_t {
  kTrackGroup = 1,  // a contained child: its process group (and session) belong to the job
  kExempt = 2,      // a child that broke away: it and its descendants are left alone
  kRefresh = 3,     // take in the current descendants now and answer
};

// The keeper looks for descendants that left the tracked groups this often, and soon after each
// new child (new children are when such descendants appear).
constexpr int kMaintainIdleMs = 1000;
constexpr int kMaintainAfterChildMs = 100;

struct KeeperMessage {
  uint32_t op;
  int32_t pid;
  uint64_t start_ticks;
};

struct Member {
  int pid;
  uint64_t start_ticks;
};

// The keeper's whole state, mapped before the fork.
struct KeeperTables {
  static constexpr int kMaxGroups = 8192;
  static constexpr int kMaxIds = 8192;
  static constexpr int kMaxScan = 32768;

  int host_pid;
  bool host_leads_group;
  int self_pid;

  int groups[kMaxGroups];
  bool group_seen[kMaxGroups];
  int n_groups;
  ProcessStamp pids[kMaxIds];  // members seen so far, tracked one by one
  int n_pids;
  ProcessStamp exempt[kMaxIds];
  int n_exempt;

  Member members[kMaxScan];
  int n_members;
  int exempt_closure[kMaxScan];
  int n_exempt_closure;

  alignas(8) char dirents[32768];
};

// ---- keeper (runs in the forked child: system calls only) ----

bool Contains(const int* items, int n, int value) {
  for (int i = 0; i < n; ++i) {
    if (items[i] == value) return true;
  }
  return false;
}

int GroupIndex(const KeeperTables& t, int id) {
  for (int i = 0; i < t.n_groups; ++i) {
    if (t.groups[i] == id) return i;
  }
  return -1;
}

bool IsMember(const KeeperTables& t, int pid) {
  for (int i = 0; i < t.n_members; ++i) {
    if (t.members[i].pid == pid) return true;
  }
  return false;
}

bool MatchesId(const ProcessStamp* ids, int n, const ProcStat& st) {
  for (int i = 0; i < n; ++i) {
    if (ids[i].pid == st.pid && ids[i].start_ticks == st.start_ticks) return true;
  }
  return false;
}

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

int ParsePid(const char* name) {
  int pid = 0;
  if (*name == '\0') return 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return 0;
    pid = pid * 10 + (*name - '0');
  }
  return pid;
}

// Classifies one process; returns true when it newly joined the members.
bool Visit(KeeperTables& t, const ProcStat& st, bool stop) {
  int g = GroupIndex(t, st.pgrp);
  if (g >= 0) t.group_seen[g] = true;
  int s = GroupIndex(t, st.session);
  if (s >= 0) t.group_seen[s] = true;
  if (st.pid == t.self_pid || IsMember(t, st.pid)) return false;
  if (Contains(t.exempt_closure, t.n_exempt_closure, st.pid)) return false;
  if (MatchesId(t.exempt, t.n_exempt, st) ||
      Contains(t.exempt_closure, t.n_exempt_closure, st.ppid)) {
    if (t.n_exempt_closure < KeeperTables::kMaxScan)
      t.exempt_closure[t.n_exempt_closure++] = st.pid;
    return true;  // a change: descendants of it may follow in this pass
  }
  bool covered = g >= 0 || s >= 0 || (t.host_leads_group && st.pgrp == t.host_pid);
  bool member = covered || MatchesId(t.pids, t.n_pids, st) || IsMember(t, st.ppid) ||
                (st.ppid == t.host_pid && st.pid != t.host_pid);
  if (!member || t.n_members >= KeeperTables::kMaxScan) return false;
  t.members[t.n_members++] = Member{st.pid, st.start_ticks};
  if (stop) ::kill(st.pid, SIGSTOP);
  return true;
}

// One pass over /proc; returns whether anything changed.
bool ScanOnce(KeeperTables& t, bool stop) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool changed = false;
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, t.dirents, sizeof(t.dirents));
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(t.dirents + off);
      off += entry->d_reclen;
      int pid = ParsePid(entry->d_name);
      if (pid <= 0) continue;
      ProcStat st;
      if (ReadProcStat(pid, &st) != 0) continue;
      if (Visit(t, st, stop)) changed = true;
    }
  }
  ::close(dir);
  return changed;
}

// Repeats the pass until no process joins: descendants are found after their parents.
void ScanUntilStable(KeeperTables& t, bool stop) {
  t.n_members = 0;
  t.n_exempt_closure = 0;
  for (int i = 0; i < t.n_groups; ++i) t.group_seen[i] = false;
  for (int round = 0; round < 64; ++round) {
    if (!ScanOnce(t, stop)) break;
  }
}

bool StillRunning(const ProcessStamp& id) {
  ProcStat st;
  return ReadProcStat(id.pid, &st) == 0 && st.start_ticks == id.start_ticks;
}

// While the owner lives: remembers every member one by one, so that one that leaves its group
// later (setsid) and loses its parent is still found, and forgets groups and processes that are
// gone.
void Maintain(KeeperTables& t) {
  ScanUntilStable(t, /*stop=*/false);
  for (int i = 0; i < t.n_members; ++i) {
    const Member& m = t.members[i];
    if (t.n_pids >= KeeperTables::kMaxIds) break;
    ProcessStamp id{m.pid, m.start_ticks};
    bool known = false;
    for (int j = 0; j < t.n_pids; ++j) {
      if (t.pids[j].pid == id.pid && t.pids[j].start_ticks == id.start_ticks) known = true;
    }
    if (!known) t.pids[t.n_pids++] = id;
  }
  int kept = 0;
  for (int i = 0; i < t.n_pids; ++i) {
    if (StillRunning(t.pids[i])) t.pids[kept++] = t.pids[i];
  }
  t.n_pids = kept;
  kept = 0;
  for (int i = 0; i < t.n_exempt; ++i) {
    if (StillRunning(t.exempt[i])) t.exempt[kept++] = t.exempt[i];
  }
  t.n_exempt = kept;
  // A group id can only be reused once the group is empty and its leader is reaped.
  kept = 0;
  for (int i = 0; i < t.n_groups; ++i) {
    bool gone = !t.group_seen[i] && ::kill(t.groups[i], 0) < 0 && errno == ESRCH;
    if (!gone) t.groups[kept++] = t.groups[i];
  }
  t.n_groups = kept;
}

[[noreturn]] void CloseJob(KeeperTables& t) {
  for (int i = 0; i < t.n_groups; ++i) ::kill(-t.groups[i], SIGSTOP);
  ScanUntilStable(t, /*stop=*/true);
  for (int i = 0; i < t.n_members; ++i) ::kill(t.members[i].pid, SIGKILL);
  for (int i = 0; i < t.n_groups; ++i) ::kill(-t.groups[i], SIGKILL);
  ::_exit(0);
}

void Apply(KeeperTables& t, const KeeperMessage& msg) {
  if (msg.op == kTrackGroup) {
    if (t.n_groups >= KeeperTables::kMaxGroups) Maintain(t);
    if (t.n_groups < KeeperTables::kMaxGroups) t.groups[t.n_groups++] = msg.pid;
  } else if (msg.op == kExempt) {
    if (t.n_exempt >= KeeperTables::kMaxIds) Maintain(t);
    if (t.n_exempt < KeeperTables::kMaxIds) {
      t.exempt[t.n_exempt++] = ProcessStamp{msg.pid, msg.start_ticks};
    }
  }
}

[[noreturn]] void RunKeeper(KeeperTables& t, int sock) {
  ::setsid();
  [[maybe_unused]] int rc = ::chdir("/");
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1,
                  SIGUSR2, SIGALRM}) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (sock > 3) ::close_range(3, static_cast<unsigned>(sock) - 1, 0);
  ::close_range(static_cast<unsigned>(sock) + 1, ~0U, 0);
  for (int fd = 0; fd < 3 && fd < sock; ++fd) ::close(fd);
  ::prctl(PR_SET_NAME, "vantora-job");
  t.self_pid = static_cast<int>(::syscall(SYS_getpid));

  char ready = 'R';
  if (::send(sock, &ready, 1, MSG_NOSIGNAL) != 1) ::_exit(1);
  int timeout_ms = kMaintainIdleMs;
  for (;;) {
    pollfd pfd{sock, POLLIN, 0};
    int n = ::poll(&pfd, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      CloseJob(t);
    }
    if (n == 0) {
      Maintain(t);
      timeout_ms = kMaintainIdleMs;
      continue;
    }
    KeeperMessage msg;
    ssize_t got = ::recv(sock, &msg, sizeof(msg), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) CloseJob(t);  // the owner is gone
    if (got != sizeof(msg)) continue;
    if (msg.op == kRefresh) {
      Maintain(t);
      char done = 'S';
      if (::send(sock, &done, 1, MSG_NOSIGNAL) != 1) CloseJob(t);
      continue;
    }
    Apply(t, msg);
    timeout_ms = kMaintainAfterChildMs;
  }
}

// ---- owner side ----

// Forks contained children. PR_SET_PDEATHSIG fires when the forking *thread* ends, so forks run
// on this thread, which lives as long as the process; it is never joined, like the job itself.
class ForkThread {
 public:
  ForkThread() : thread_([this] { Loop(); }) {}

  void Run(const std::function<void()>& task) {
    std::lock_guard serial(run_mu_);
    std::unique_lock lock(mu_);
    task_ = &task;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    task_ = nullptr;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return task_ != nullptr && !done_; });
      const std::function<void()>* task = task_;
      lock.unlock();
      (*task)();
      lock.lock();
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex run_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* task_ = nullptr;
  bool done_ = false;
  std::thread thread_;
};

struct KillJob {
  std::mutex mu;
  bool joined = false;
  bool breakaway_ok = true;
  int sock = -1;
  pid_t keeper = -1;
  ForkThread* fork_thread = nullptr;
};

// Lives as long as the process, like the job handle it stands for.
KillJob& TheJob() {
  static auto* job = new KillJob;
  return *job;
}

}  // namespace

Status JoinNewKillOnCloseJob(bool breakaway_ok) {
  KillJob& job = TheJob();
  std::lock_guard lock(job.mu);
  if (job.joined) {
    job.breakaway_ok = job.breakaway_ok && breakaway_ok;
    return OkStatus();
  }
  if (Status s = AtFaultPoint("job.join_kill_on_close"); !s) return s;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) return ErrnoError(errno, "become a subreaper");

  int socks[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socks) < 0) {
    return ErrnoError(errno, "job keeper socket");
  }
  void* mem = ::mmap(nullptr, sizeof(KeeperTables), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    int err = errno;
    ::close(socks[0]);
    ::close(socks[1]);
    return ErrnoError(err, "job keeper memory");
  }
  auto* tables = static_cast<KeeperTables*>(mem);
  tables->host_pid = ::getpid();
  tables->host_leads_group = ::getpgrp() == ::getpid();

  pid_t keeper = ::fork();
  if (keeper == 0) RunKeeper(*tables, socks[1]);
  int fork_err = errno;
  ::munmap(mem, sizeof(KeeperTables));
  ::close(socks[1]);
  if (keeper < 0) {
    ::close(socks[0]);
    return ErrnoError(fork_err, "start job keeper");
  }

  pollfd pfd{socks[0], POLLIN, 0};
  char ready = 0;
  int n;
  do {
    n = ::poll(&pfd, 1, 5000);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || ::recv(socks[0], &ready, 1, 0) != 1 || ready != 'R') {
    ::close(socks[0]);
    ::kill(keeper, SIGKILL);
    int status = 0;
    ::waitpid(keeper, &status, 0);
    return Error::Win(win::kErrorGenFailure, "job keeper did not start");
  }

  job.sock = socks[0];
  job.keeper = keeper;
  job.breakaway_ok = breakaway_ok;
  job.fork_thread = new ForkThread;
  job.joined = true;
  return OkStatus();
}

Status RefreshKillOnCloseJob() {
  KillJob& job = TheJob();
  std::lock_guard lock(job.mu);
  if (!job.joined) return OkStatus();
  KeeperMessage msg{kRefresh, 0, 0};
  if (::send(job.sock, &msg, sizeof(msg), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(msg))) {
    return ErrnoError(errno, "kill-on-close job keeper is gone");
  }
  pollfd pfd{job.sock, POLLIN, 0};
  int n;
  do {
    n = ::poll(&pfd, 1, 10000);
  } while (n < 0 && errno == EINTR);
  char done = 0;
  if (n != 1 || ::recv(job.sock, &done, 1, 0) != 1 || done != 'S') {
    return Error::Win(win::kErrorGenFailure, "kill-on-close job keeper did not answer");
  }
  return OkStatus();
}

bool InKillOnCloseJob() {
  KillJob& job = TheJob();
  std::lock_guard lock(job.mu);
  return job.joined;
}

namespace process_internal {

KillJobState CurrentKillJob() {
  KillJob& job = TheJob();
  std::lock_guard lock(job.mu);
  return KillJobState{job.joined, job.breakaway_ok};
}

void RunForkTask(const std::function<void()>& fork_task) {
  ForkThread* thread;
  {
    KillJob& job = TheJob();
    std::lock_guard lock(job.mu);
    thread = job.fork_thread;
  }
  if (thread == nullptr) {
    fork_task();
  } else {
    thread->Run(fork_task);
  }
}

Status TrackKillJobChild(ProcessId pid, uint64_t start_ticks, bool exempt) {
  KillJob& job = TheJob();
  std::lock_guard lock(job.mu);
  if (!job.joined) return OkStatus();
  KeeperMessage msg{exempt ? kExempt : kTrackGroup, pid, start_ticks};
  ssize_t n;
  do {
    n = ::send(job.sock, &msg, sizeof(msg), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof(msg))) {
    // Without its keeper the job contains nothing: refuse to start uncontained children.
    return ErrnoError(n < 0 ? errno : EPIPE, "kill-on-close job keeper is gone");
  }
  return OkStatus();
}

bool AdoptsOrphans() { return InKillOnCloseJob(); }

}  // namespace process_internal
}  // namespace vantora::platform
