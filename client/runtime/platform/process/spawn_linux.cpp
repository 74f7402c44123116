// Linux children: a new process and execve with an explicit environment. Everything the child
// needs is prepared before it is created; the child then only makes system calls until it execs.
//
// A child that is resumed at once is created sharing this process's memory (clone with CLONE_VM,
// on a stack of its own) rather than by fork: a fork copies the page tables and marks every
// written page copy-on-write, and each page this process writes afterwards then faults once, which
// on a virtual machine costs several times the exec itself. The shared child writes only its own
// stack and reaches the kernel directly (no C library call, which could write this process's
// errno or take its locks); the memory it reads stays until its exec or end is known. A
// suspended child, which waits past this call, is still forked, and so is a child that takes
// another account: the kernel keeps whether a process's memory may be dumped or traced with the
// memory, so an account change in a task sharing it would mark this process's memory for good,
// and until its exec that task, with the account's ids, would be a way into this process's live
// memory for the account. Its own copy is changed instead.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/handle_wait.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/base/fault_points.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/process/child_registry_linux.h"
#include "client/runtime/platform/process/job_hooks.h"
#include "client/runtime/platform/process/pidfd_linux.h"
#include "client/runtime/platform/process/private_arguments_linux.h"
#include "client/runtime/platform/process/proc_stat_linux.h"
#include "client/runtime/platform/process/spawn.h"

extern char** environ;

namespace vantora::platform {

using win::ErrnoError;
using UniqueFd = platform::FileHandle;

struct ChildState {
  ~ChildState();

  pid_t pid = -1;
  UniqueFd pidfd;
  uint64_t start_ticks = 0;
  UniqueFd stdin_w;
  UniqueFd stdout_r;
  UniqueFd stderr_r;
  // While suspended: the gate the child waits on and the pipe that reports its exec.
  UniqueFd gate_w;
  UniqueFd exec_r;
  bool suspended = false;

  std::mutex mu;
  std::optional<ExitInfo> exit;

  std::optional<Context> bound_ctx;
  uint64_t hook_id = 0;
};

namespace {

// System calls for the child: the kernel's result (a negative errno on failure), with no C
// library call in between. Where the architecture has no such entry here, the C library's
// syscall() stands in, and children are then only forked.
#if defined(__x86_64__)
constexpr bool kDirectSyscalls = true;
long Sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long ret;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return ret;
}
#elif defined(__aarch64__)
constexpr bool kDirectSyscalls = true;
long Sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long x8 asm("x8") = nr;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  register long x5 asm("x5") = f;
  asm volatile("svc 0"
               : "+r"(x0)
               : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
               : "memory", "cc");
  return x0;
}
#else
constexpr bool kDirectSyscalls = false;
long Sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  const long ret = ::syscall(nr, a, b, c, d, e, f);
  return ret == -1 ? -errno : ret;
}
#endif

bool SysFailed(long result) { return result < 0 && result > -4096; }

// Stages at which the child can fail, reported through the exec pipe.
enum ChildStage : int {
  kStageGroup = 1,
  kStageDeathSignal = 2,
  kStageStreams = 3,
  kStageWorkingDir = 4,
  kStageDescriptors = 5,
  kStageExec = 6,
  kStageIdentity = 7,
};

struct ChildFailure {
  int stage;
  int err;
};

// Everything the child uses, prepared before it is created.
struct ChildPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdin_src = -1;  // -1: keep this process's stream
  int stdout_src = -1;
  int stderr_src = -1;
  bool stderr_merged = false;
  int inherited_fd = -1;
  int private_arguments_fd = -1;
  int exec_w = -1;
  int gate_r = -1;
  bool new_session = false;
  bool own_group = false;
  bool death_signal = false;
  pid_t parent_pid = 0;
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

[[noreturn]] void ChildExit(int code) {
  for (;;) Sys(SYS_exit_group, code);
}

// Reports the failed stage with the system call's result (a negative errno) and ends the child.
[[noreturn]] void ChildFail(const ChildPlan& plan, int stage, long result) {
  ChildFailure failure{stage, static_cast<int>(-result)};
  Sys(SYS_write, plan.exec_w, reinterpret_cast<long>(&failure), sizeof(failure));
  ChildExit(127);
}

void CloseAllExcept(int (&keep)[4]) {
  std::sort(std::begin(keep), std::end(keep));
  unsigned next = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(fd) > next) Sys(SYS_close_range, next, fd - 1, 0);
    next = static_cast<unsigned>(fd) + 1;
  }
  Sys(SYS_close_range, next, ~0U, 0);
}

// The kernel's sigaction; all zero is the default disposition on every architecture.
struct KernelSigaction {
  unsigned long words[4] = {};
};
constexpr long kKernelSigsetBytes = 8;
constexpr int kKernelSignals = 64;

// Makes descriptor `from` number `to` (never the same number here: the sources were moved above
// the standard streams).
long MoveDescriptor(int from, int to) { return Sys(SYS_dup3, from, to, 0); }

[[noreturn]] void RunChild(const ChildPlan& plan) {
  // Handlers do not survive exec, but ignored signals and the blocked mask would.
  const KernelSigaction default_action;
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    Sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&default_action), 0, kKernelSigsetBytes);
  }
  const unsigned long empty_mask = 0;
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty_mask), 0,
      kKernelSigsetBytes);

  if (plan.new_session) {
    if (long r = Sys(SYS_setsid); SysFailed(r)) ChildFail(plan, kStageGroup, r);
  } else if (plan.own_group) {
    if (long r = Sys(SYS_setpgid, 0, 0); SysFailed(r)) ChildFail(plan, kStageGroup, r);
  }
  if (plan.death_signal) {
    if (long r = Sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL); SysFailed(r)) {
      ChildFail(plan, kStageDeathSignal, r);
    }
    // The parent may have died before the signal was armed.
    if (Sys(SYS_getppid) != plan.parent_pid) ChildExit(127);
  }

  if (plan.stdin_src >= 0) {
    if (long r = MoveDescriptor(plan.stdin_src, 0); SysFailed(r)) ChildFail(plan, kStageStreams, r);
  }
  if (plan.stdout_src >= 0) {
    if (long r = MoveDescriptor(plan.stdout_src, 1); SysFailed(r)) {
      ChildFail(plan, kStageStreams, r);
    }
  }
  if (plan.stderr_merged) {
    if (long r = MoveDescriptor(1, 2); SysFailed(r)) ChildFail(plan, kStageStreams, r);
  } else if (plan.stderr_src >= 0) {
    if (long r = MoveDescriptor(plan.stderr_src, 2); SysFailed(r)) {
      ChildFail(plan, kStageStreams, r);
    }
  }

  if (plan.cwd != nullptr) {
    if (long r = Sys(SYS_chdir, reinterpret_cast<long>(plan.cwd)); SysFailed(r)) {
      ChildFail(plan, kStageWorkingDir, r);
    }
  }
  for (int kept : {plan.inherited_fd, plan.private_arguments_fd}) {
    if (kept < 0) continue;
    if (long r = Sys(SYS_fcntl, kept, F_SETFD, 0); SysFailed(r)) {
      ChildFail(plan, kStageDescriptors, r);
    }
  }
  int keep[4] = {plan.inherited_fd, plan.private_arguments_fd, plan.exec_w, plan.gate_r};
  CloseAllExcept(keep);

  // The gate opens once the parent has placed the child in its jobs (or, for a suspended
  // child, on Resume). End of file means the parent gave up on the child.
  char go = 0;
  long n;
  do {
    n = Sys(SYS_read, plan.gate_r, reinterpret_cast<long>(&go), 1);
  } while (n == -EINTR);
  if (n != 1) ChildExit(127);
  Sys(SYS_close, plan.gate_r);

  // The account changes last, right before the exec, so that the child spends as little as it
  // can as the account with the memory it was copied from; the kernel then lets the account
  // trace it when fs.suid_dumpable is 1, so it is made untraceable at once (the exec sets the
  // program's own state). The kernel changes the calling process's account only (the C
  // library's calls would also ask every thread it knows of to follow).
  if (plan.switch_user) {
    long r = Sys(SYS_setgroups, 0, 0);
    if (!SysFailed(r)) r = Sys(SYS_setgid, plan.gid);
    if (!SysFailed(r)) r = Sys(SYS_setuid, plan.uid);
    if (!SysFailed(r)) r = Sys(SYS_prctl, PR_SET_DUMPABLE, 0);
    if (SysFailed(r)) ChildFail(plan, kStageIdentity, r);
  }

  const long r = Sys(SYS_execve, reinterpret_cast<long>(plan.exe), reinterpret_cast<long>(plan.argv),
                     reinterpret_cast<long>(plan.envp));
  ChildFail(plan, kStageExec, r);
}

int SharedChildEntry(void* plan) { RunChild(*static_cast<const ChildPlan*>(plan)); }

// The stack a shared child runs on, with an inaccessible page below it. It is released only once
// the child has exec'd or ended (see SharedChildWatch).
class ChildStack {
 public:
  static constexpr size_t kSize = 64 * 1024;

  ChildStack() {
    const long page = ::sysconf(_SC_PAGESIZE);
    guard_ = page > 0 ? static_cast<size_t>(page) : 4096;
    void* base = ::mmap(nullptr, kSize + guard_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    if (::mprotect(base, guard_, PROT_NONE) != 0) {
      ::munmap(base, kSize + guard_);
      return;
    }
    base_ = static_cast<char*>(base);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kSize + guard_);
  }

  bool valid() const { return base_ != nullptr; }
  void* top() const { return base_ + guard_ + kSize; }

 private:
  char* base_ = nullptr;
  size_t guard_ = 0;
};

// Until disarmed, ends and reaps a shared child on the way out of Spawn, before the memory it
// runs on goes (the way out of an exception; every other way out has already waited for the
// child's exec or end).
class SharedChildWatch {
 public:
  void Arm(pid_t pid) { pid_ = pid; }
  void Disarm() { pid_ = -1; }
  ~SharedChildWatch() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    process_internal::ReapFailedChild(pid_);
  }

 private:
  pid_t pid_ = -1;
};

// Creates the child sharing this process's memory on `stack`. Every signal is blocked around the
// creation, so no handler of this process runs in the child before it resets them.
pid_t CloneSharedChild(ChildPlan& plan, const ChildStack& stack, int* err) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(SharedChildEntry, stack.top(), CLONE_VM | SIGCHLD, &plan);
  *err = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return pid;
}

Error ChildFailureError(const ChildFailure& failure, const std::string& exe) {
  switch (failure.stage) {
    case kStageExec:
      return ErrnoError(failure.err, "start " + exe);
    case kStageWorkingDir:
      // ERROR_DIRECTORY: the working folder is not a usable folder.
      return Error::Win(win::kErrorDirectory,
                        "working folder unusable: " + std::string(std::strerror(failure.err)));
    case kStageGroup:
      return ErrnoError(failure.err, "child process group");
    case kStageDeathSignal:
      return ErrnoError(failure.err, "child parent-death signal");
    case kStageStreams:
      return ErrnoError(failure.err, "child standard streams");
    case kStageIdentity:
      return ErrnoError(failure.err, "child account");
    default:
      return ErrnoError(failure.err, "child descriptors");
  }
}

// Reads the exec pipe until the child execs (end of file) or reports a failure.
std::optional<ChildFailure> ReadExecOutcome(int exec_r) {
  ChildFailure failure{};
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&failure);
  while (got < sizeof(failure)) {
    ssize_t n = ::read(exec_r, bytes + got, sizeof(failure) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof(failure)) return failure;
  return std::nullopt;
}

// Moves a descriptor the child will dup2 from above the standard stream numbers, so no dup2
// overwrites a source that is still needed.
Status LiftAboveStdio(UniqueFd& fd) {
  if (!fd.valid() || fd.fd() > 2) return OkStatus();
  int lifted = ::fcntl(fd.fd(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return ErrnoError(errno, "duplicate descriptor");
  fd.Reset(lifted);
  return OkStatus();
}

Result<UniqueFd> OpenDevNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "open /dev/null");
  return UniqueFd(fd);
}

Status MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return ErrnoError(errno, "pipe");
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return OkStatus();
}

// The gate is a socket pair, not a pipe: opening it for a child that already died must fail
// with EPIPE rather than raise SIGPIPE in this process.
Status MakeGate(UniqueFd& child_end, UniqueFd& parent_end) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
    return ErrnoError(errno, "socketpair");
  }
  child_end.Reset(fds[0]);
  parent_end.Reset(fds[1]);
  return OkStatus();
}

// Lets the child past its gate. False when the child is gone.
bool OpenGate(int gate) {
  char go = 1;
  ssize_t n;
  do {
    n = ::send(gate, &go, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

Result<UniqueFd> BytesAsStdin(const std::string& bytes) {
  UniqueFd fd(::memfd_create("vantora-stdin", MFD_CLOEXEC));
  if (!fd.valid()) return ErrnoError(errno, "memfd_create");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoError(errno, "write standard input");
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd.fd(), 0, SEEK_SET) < 0) return ErrnoError(errno, "seek standard input");
  return fd;
}

// The destination descriptor for a child's output stream (-1 = inherit) and, for pipes, the
// parent's reading end.
Status PrepareOutput(const OutputSpec& spec, UniqueFd& child_end, UniqueFd& parent_end) {
  switch (spec.mode) {
    case OutputMode::kInherit:
    case OutputMode::kMerged:
      return OkStatus();
    case OutputMode::kDiscard: {
      auto fd = OpenDevNull(O_WRONLY);
      if (!fd) return fd.error();
      child_end = std::move(*fd);
      return OkStatus();
    }
    case OutputMode::kPipe:
      return MakePipe(parent_end, child_end);
    case OutputMode::kAppend: {
      if (spec.file.empty())
        return Error::Win(win::kErrorInvalidParameter, "append target missing");
      // A planted link must not redirect the output elsewhere.
      int fd =
          ::open(spec.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return ErrnoError(errno, "open " + spec.file.string());
      child_end.Reset(fd);
      return OkStatus();
    }
  }
  return Error::Win(win::kErrorInvalidParameter, "unknown output mode");
}

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<std::vector<std::string>> BuildEnvironment(const SpawnOptions& options) {
  std::vector<std::string> env;
  if (options.environment) {
    env = *options.environment;
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      env.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : options.environment_overrides) {
    if (name.empty() || name.find('=') != std::string::npos || HasNul(name)) {
      return Error::Win(win::kErrorInvalidParameter, "invalid environment variable name");
    }
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  for (const std::string& entry : env) {
    if (HasNul(entry) || entry.find('=') == std::string::npos) {
      return Error::Win(win::kErrorInvalidParameter, "invalid environment entry");
    }
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (std::string& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

ExitInfo ExitFromStatus(int status, const rusage& usage) {
  ExitInfo info;
  if (WIFEXITED(status)) {
    info.exit_code = WEXITSTATUS(status);
  } else {
    info.exit_code = -1;
    info.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  info.user_time = std::chrono::seconds(usage.ru_utime.tv_sec) +
                   std::chrono::microseconds(usage.ru_utime.tv_usec);
  info.kernel_time = std::chrono::seconds(usage.ru_stime.tv_sec) +
                     std::chrono::microseconds(usage.ru_stime.tv_usec);
  return info;
}

Status KillByPidFd(int pidfd, int signal) {
  if (pidfd < 0) return Error::Win(win::kErrorInvalidParameter, "no child process");
  if (process_internal::PidfdSendSignal(pidfd, signal) < 0 && errno != ESRCH) {
    return ErrnoError(errno, "signal child");
  }
  return OkStatus();
}

}  // namespace

ChildState::~ChildState() {
  if (bound_ctx && hook_id != 0) bound_ctx->RemoveOnDone(hook_id);
  std::lock_guard lock(mu);
  if (!exit && pid > 0) process_internal::AbandonChild(pid);
}

Child::Child(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

ProcessId Child::Pid() const { return state_ ? state_->pid : -1; }
HandleRef Child::ExitHandle() const { return state_ ? HandleRef(state_->pidfd) : HandleRef(); }
uint64_t Child::StartTicks() const { return state_ ? state_->start_ticks : 0; }
HandleRef Child::StdinHandle() const { return state_ ? HandleRef(state_->stdin_w) : HandleRef(); }
HandleRef Child::StdoutHandle() const { return state_ ? HandleRef(state_->stdout_r) : HandleRef(); }
HandleRef Child::StderrHandle() const { return state_ ? HandleRef(state_->stderr_r) : HandleRef(); }
FileHandle Child::TakeStdin() { return state_ ? std::move(state_->stdin_w) : FileHandle(); }
FileHandle Child::TakeStdout() { return state_ ? std::move(state_->stdout_r) : FileHandle(); }
FileHandle Child::TakeStderr() { return state_ ? std::move(state_->stderr_r) : FileHandle(); }
void Child::CloseStdin() {
  if (state_) state_->stdin_w.Reset();
}

Result<int> Child::Resume() {
  if (!state_) return Error::Win(win::kErrorInvalidParameter, "no child process");
  std::lock_guard lock(state_->mu);
  if (!state_->suspended) return 0;
  state_->suspended = false;
  bool opened = OpenGate(state_->gate_w.fd());
  int gate_errno = errno;
  state_->gate_w.Reset();
  if (!opened) return ErrnoError(gate_errno, "resume child");
  auto failure = ReadExecOutcome(state_->exec_r.fd());
  state_->exec_r.Reset();
  if (failure) return ChildFailureError(*failure, "suspended child");
  return 1;
}

Status Child::Terminate() { return Signal(SIGKILL); }

Status Child::Signal(int signal) {
  if (!state_) return Error::Win(win::kErrorInvalidParameter, "no child process");
  return KillByPidFd(state_->pidfd.fd(), signal);
}

std::optional<ExitInfo> Child::Exited() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->exit;
}

Result<Child> Spawn(const Context& ctx, SpawnOptions options) {
  if (auto err = ctx.Err()) return *err;
  if (Status s = AtFaultPoint(ctx, "process.spawn", options.exe.string()); !s) return s.error();
  process_internal::ReapStrayChildren();

  if (!options.exe.is_absolute())
    return Error::Win(win::kErrorInvalidParameter, "program path is not absolute");
  if (options.argv.empty()) options.argv.push_back(options.exe.string());
  for (const std::string& arg : options.argv) {
    if (HasNul(arg)) return Error::Win(win::kErrorInvalidParameter, "argument holds a NUL byte");
  }
  if (HasNul(options.exe.native()))
    return Error::Win(win::kErrorInvalidParameter, "program path holds a NUL byte");
  if (options.stdout_spec.mode == OutputMode::kMerged) {
    return Error::Win(win::kErrorInvalidParameter, "standard output cannot be merged");
  }
  if (const int kept = options.inherited_handle.fd();
      kept >= 0 && (kept < 3 || ::fcntl(kept, F_GETFD) < 0)) {
    return Error::Win(win::kErrorInvalidParameter, "inherited descriptor is not usable");
  }
  // Reported before any process exists, as CreateProcess does.
  if (::access(options.exe.c_str(), X_OK) < 0) {
    return ErrnoError(errno, "start " + options.exe.string());
  }

  process_internal::KillJobState job = process_internal::CurrentKillJob();
  if (options.breakaway_from_job &&
      ((job.joined && !job.breakaway_ok) || !process_internal::NamedJobsAllowBreakaway())) {
    return Error::Win(win::kErrorAccessDenied, "breakaway from the job is not allowed");
  }
  bool contained = job.joined && !options.breakaway_from_job;

  auto env = BuildEnvironment(options);
  if (!env) return env.error();
  // Private arguments travel in a sealed file; what every account can read names only it.
  std::vector<std::string> argv = options.argv;
  UniqueFd private_arguments;
  if (options.private_arguments) {
    auto file = process_internal::PrivateArgumentsFile(argv);
    if (!file) return file.error();
    private_arguments = std::move(*file);
    if (Status s = LiftAboveStdio(private_arguments); !s) return s.error();
    argv = {argv.front(), std::string(process_internal::kPrivateArgumentsNote) +
                              std::to_string(private_arguments.fd())};
  }
  std::vector<char*> argv_c = CStrings(argv);
  std::vector<char*> env_c = CStrings(*env);
  std::string exe = options.exe.string();
  std::string cwd = options.working_dir.string();

  auto state = std::make_shared<ChildState>();
  UniqueFd stdin_child, stdout_child, stderr_child;
  switch (options.stdin_mode) {
    case StdinMode::kInherit:
      break;
    case StdinMode::kNull: {
      auto fd = OpenDevNull(O_RDONLY);
      if (!fd) return fd.error();
      stdin_child = std::move(*fd);
      break;
    }
    case StdinMode::kPipe:
      if (Status s = MakePipe(stdin_child, state->stdin_w); !s) return s.error();
      break;
    case StdinMode::kBytes: {
      auto fd = BytesAsStdin(options.stdin_bytes);
      if (!fd) return fd.error();
      stdin_child = std::move(*fd);
      break;
    }
  }
  if (Status s = PrepareOutput(options.stdout_spec, stdout_child, state->stdout_r); !s) {
    return s.error();
  }
  if (Status s = PrepareOutput(options.stderr_spec, stderr_child, state->stderr_r); !s) {
    return s.error();
  }
  UniqueFd exec_r, exec_w, gate_r, gate_w;
  if (Status s = MakePipe(exec_r, exec_w); !s) return s.error();
  if (Status s = MakeGate(gate_r, gate_w); !s) return s.error();
  for (UniqueFd* fd : {&stdin_child, &stdout_child, &stderr_child, &exec_w, &gate_r}) {
    if (Status s = LiftAboveStdio(*fd); !s) return s.error();
  }

  ChildPlan plan;
  plan.exe = exe.c_str();
  plan.argv = argv_c.data();
  plan.envp = env_c.data();
  if (options.run_as) {
    if (::geteuid() != 0) {
      return Error::Win(win::kErrorPrivilegeNotHeld, "only LocalSystem may start a user's process");
    }
    Result<uid_t> uid = UidForSid(*options.run_as);
    if (!uid) return uid.error();
    plan.switch_user = true;
    plan.uid = *uid;
    plan.gid = *uid;
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(*uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
      plan.gid = found->pw_gid;
    }
  }
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.stdin_src = stdin_child.fd();
  plan.stdout_src = stdout_child.fd();
  plan.stderr_src = stderr_child.fd();
  plan.stderr_merged = options.stderr_spec.mode == OutputMode::kMerged;
  plan.inherited_fd = options.inherited_handle.fd();
  plan.private_arguments_fd = private_arguments.fd();
  plan.exec_w = exec_w.fd();
  plan.gate_r = gate_r.fd();
  plan.new_session = options.new_process_group;
  plan.own_group = contained || options.new_console_group;
  plan.death_signal = contained;
  plan.parent_pid = ::getpid();

  // A child resumed within this call shares this process's memory until its exec, unless it takes
  // another account; declared after everything the child reads, so that its watch goes first.
  std::optional<ChildStack> stack;
  if (kDirectSyscalls && !options.suspended && !plan.switch_user) {
    stack.emplace();
    if (!stack->valid()) return ErrnoError(errno, "child stack");
  }
  SharedChildWatch watch;

  pid_t pid = -1;
  int fork_errno = 0;
  auto fork_task = [&] {
    process_internal::RegisteredFork registered;
    if (stack) {
      pid = CloneSharedChild(plan, *stack, &fork_errno);
    } else {
      pid = ::fork();
      if (pid == 0) RunChild(plan);
      if (pid < 0) fork_errno = errno;
    }
    if (pid > 0) registered.Add(pid);
  };
  if (contained) {
    process_internal::RunForkTask(fork_task);
  } else {
    fork_task();
  }
  if (pid < 0) return ErrnoError(fork_errno, "fork");
  if (stack) watch.Arm(pid);

  stdin_child.Reset();
  stdout_child.Reset();
  stderr_child.Reset();
  exec_w.Reset();
  gate_r.Reset();
  private_arguments.Reset();
  state->pid = pid;

  // From here on, a failure lets the child go through its closed gate and reaps it.
  auto abort_child = [&](const Error& error) -> Error {
    gate_w.Reset();
    ::kill(pid, SIGKILL);
    process_internal::ReapFailedChild(pid);
    watch.Disarm();
    state->pid = -1;
    return error;
  };

  int pidfd = process_internal::PidfdOpen(pid);
  if (pidfd < 0) return abort_child(ErrnoError(errno, "pidfd_open"));
  state->pidfd.Reset(pidfd);
  ProcStat st;
  if (int err = ReadProcStat(pid, &st); err != 0) {
    return abort_child(ErrnoError(err, "read child start time"));
  }
  state->start_ticks = st.start_ticks;

  if (job.joined) {
    Status tracked = process_internal::TrackKillJobChild(pid, st.start_ticks, !contained);
    if (!tracked) return abort_child(tracked.error());
  }
  if (!options.breakaway_from_job) {
    Status added = process_internal::AddChildToNamedJobs(pid, st.start_ticks);
    if (!added) return abort_child(added.error());
  }

  if (options.suspended) {
    state->suspended = true;
    state->gate_w = std::move(gate_w);
    state->exec_r = std::move(exec_r);
  } else {
    // A child that failed before its gate has said why on the exec pipe.
    (void)OpenGate(gate_w.fd());
    gate_w.Reset();
    if (auto failure = ReadExecOutcome(exec_r.fd())) {
      process_internal::ReapFailedChild(pid);
      watch.Disarm();
      state->pid = -1;
      return ChildFailureError(*failure, exe);
    }
    // End of file: the child runs its new program (or has ended) and no longer uses this
    // process's memory.
    watch.Disarm();
  }

  if (options.kill_on_context_end) {
    std::weak_ptr<ChildState> weak = state;
    state->bound_ctx = ctx;
    state->hook_id = ctx.OnDone([weak] {
      // A child that has already gone needs no kill.
      if (auto s = weak.lock()) (void)KillByPidFd(s->pidfd.fd(), SIGKILL);
    });
  }
  return Child(std::move(state));
}

namespace {

// Reaps the child once its exit handle is ready; waits while `ctx` runs and, with a deadline,
// until then (a passed deadline only checks). Nothing when the deadline came first.
Result<std::optional<ExitInfo>> WaitUntil(Child& child, const Context& ctx,
                                          std::optional<RealTime> deadline) {
  ChildState* state = child.state().get();
  if (state == nullptr || state->pid <= 0)
    return Error::Win(win::kErrorInvalidParameter, "no child process");
  {
    std::lock_guard lock(state->mu);
    if (state->exit) return state->exit;
  }
  process_internal::ReapStrayChildren();
  const HandleWaitItem exit{state->pidfd.fd(), HandleEvent::kReadable};
  for (;;) {
    Result<HandleWaitEnd> end = WaitForHandles(ctx, std::span(&exit, 1), deadline);
    if (!end) return end.error();
    if (end->kind == HandleWaitEnd::Kind::kContext) return *ctx.Err();
    if (end->kind == HandleWaitEnd::Kind::kDeadline) return std::optional<ExitInfo>();
    std::lock_guard lock(state->mu);
    if (state->exit) return state->exit;
    int status = 0;
    rusage usage{};
    // Reaped under the registry lock so the pid cannot be reused and registered meanwhile.
    pid_t got = process_internal::ReapRegistered(state->pid, &status, &usage);
    if (got < 0) return ErrnoError(errno, "reap child");
    if (got == 0) {
      if (deadline) return std::optional<ExitInfo>();
      continue;
    }
    state->exit = ExitFromStatus(status, usage);
    return state->exit;
  }
}

}  // namespace

Result<ExitInfo> Wait(Child& child, const Context& ctx) {
  Result<std::optional<ExitInfo>> exit = WaitUntil(child, ctx, std::nullopt);
  if (!exit) return exit.error();
  return **exit;
}

Result<std::optional<ExitInfo>> TryWait(Child& child) {
  return WaitUntil(child, Context::Background(), std::chrono::steady_clock::now());
}

}  // namespace vantora::platform
