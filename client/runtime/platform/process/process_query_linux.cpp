#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "client/runtime/internal/context/handle_wait.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/base/fault_points.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/process/extra_process_rows.h"
#include "client/runtime/platform/process/pidfd_linux.h"
#include "client/runtime/platform/process/proc_stat_linux.h"
#include "client/runtime/platform/process/process_query.h"

namespace vantora::platform {
namespace {

using win::ErrnoError;

std::string ProcPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Whether `pid` still names the process that started at `start_ticks`: reading /proc/<pid>/…
// and then finding the same start time proves the read described that process.
bool SameProcess(pid_t pid, uint64_t start_ticks) {
  ProcStat st;
  return ReadProcStat(pid, &st) == 0 && st.start_ticks == start_ticks;
}

Error GoneError(pid_t pid) {
  return Error::Win(win::kErrorInvalidParameter, "no process with id " + std::to_string(pid));
}

Result<int64_t> BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      int64_t seconds = 0;
      if (in >> seconds) return seconds;
      break;
    }
    in.ignore(1 << 20, '\n');
  }
  return Error::Win(win::kErrorGenFailure, "boot time unknown");
}

// Calls `visit` with the id of every process under /proc until it returns false.
Status ForEachProcessId(const std::function<bool(pid_t)>& visit) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return ErrnoError(errno, "list processes");
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    if (!visit(static_cast<pid_t>(pid))) break;
  }
  ::closedir(dir);
  return OkStatus();
}

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return ErrnoError(errno, "readlink " + path);
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

// The process's short name (/proc/<pid>/comm, as the kernel keeps it: at most 15 bytes);
// nothing when it cannot be read.
std::optional<std::string> ReadShortName(pid_t pid) {
  const int fd = ::open(ProcPath(pid, "comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string name(buf, static_cast<size_t>(n));
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

}  // namespace

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

ProcessId CurrentProcessId() { return ::getpid(); }

Result<ProcessHandle> OpenProcess(ProcessId pid) {
  if (pid <= 0) return GoneError(pid);
  if (Status s = AtFaultPoint("process.open", std::to_string(pid)); !s) return s.error();
  int pidfd = process_internal::PidfdOpen(pid);
  if (pidfd < 0) {
    if (errno == ESRCH) return GoneError(pid);
    return ErrnoError(errno, "open process " + std::to_string(pid));
  }
  ProcessHandle handle;
  handle.pid_ = pid;
  handle.handle_.Reset(pidfd);
  ProcStat st;
  if (int err = ReadProcStat(pid, &st); err != 0) {
    if (err == ENOENT) return GoneError(pid);
    return ErrnoError(err, "read process " + std::to_string(pid));
  }
  // The pidfd was opened first: if its process was still there after the read (a zombie
  // counts), the pid was not reused in between and the start time is its own.
  if (process_internal::PidfdSendSignal(pidfd, 0) < 0 && errno == ESRCH) return GoneError(pid);
  handle.start_ticks_ = st.start_ticks;
  return handle;
}

Result<ProcessHandle> AdoptInheritedProcess(HandleRef handle) {
  if (!handle.valid()) return Error::Win(win::kErrorInvalidHandle, "not a process handle");
  const std::string fd = std::to_string(handle.fd());
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink("/proc/self/fd/" + fd, ec);
  if (ec || target != "anon_inode:[pidfd]") {
    return Error::Win(win::kErrorInvalidHandle, "descriptor " + fd + " is not a process handle");
  }
  // The kernel names the process a pidfd refers to in its descriptor information.
  std::ifstream info("/proc/self/fdinfo/" + fd);
  std::string line;
  ProcessId pid = 0;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) pid = std::atoi(line.c_str() + 4);
  }
  if (pid <= 0) return GoneError(pid);
  ProcStat st;
  if (int err = ReadProcStat(pid, &st); err != 0) return GoneError(pid);
  if (process_internal::PidfdSendSignal(handle.fd(), 0) < 0 && errno == ESRCH)
    return GoneError(pid);
  ProcessHandle adopted;
  adopted.pid_ = pid;
  adopted.handle_.Reset(handle.fd());
  adopted.start_ticks_ = st.start_ticks;
  return adopted;
}

Result<ProcessHandle> ProcessHandle::DuplicatePrivate() const {
  if (!handle_.valid()) return Error::Win(win::kErrorInvalidHandle, "handle not open");
  FileHandle copy(::fcntl(handle_.native(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return Error::Win(win::kErrorInvalidHandle, "handle not duplicated");
  ProcessHandle out;
  out.pid_ = pid_;
  out.handle_ = std::move(copy);
  out.start_ticks_ = start_ticks_;
  return out;
}

Result<bool> HandleInheritable(HandleRef handle) {
  const int flags = ::fcntl(handle.fd(), F_GETFD);
  if (flags < 0) return Error::Win(win::kErrorInvalidHandle, "handle not open");
  return (flags & FD_CLOEXEC) == 0;
}

WallTime ProcessHandle::CreationTime() const {
  auto boot = BootTimeSeconds();
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks_per_second <= 0) return WallTime{};
  auto since_boot =
      std::chrono::microseconds(static_cast<int64_t>(start_ticks_) * 1'000'000 / ticks_per_second);
  return WallTime(std::chrono::seconds(*boot)) + since_boot;
}

bool ProcessHandle::Running() const {
  if (!handle_.valid()) return false;
  pollfd pfd{handle_.fd(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 0;
}

Result<std::filesystem::path> ProcessHandle::ImagePath() const {
  if (!handle_.valid()) return Error::Win(win::kErrorInvalidHandle, "invalid process handle");
  if (Status s = AtFaultPoint("process.image_path", std::to_string(pid_)); !s) return s.error();
  auto path = ReadLink(ProcPath(pid_, "exe"));
  if (!SameProcess(pid_, start_ticks_))
    return Error::Win(win::kErrorAccessDenied, "process has exited");
  if (!path) return path.error();
  return std::filesystem::path(*path);
}

Result<Sid> ProcessHandle::UserSid() const {
  if (!handle_.valid()) return Error::Win(win::kErrorInvalidHandle, "invalid process handle");
  std::ifstream in(ProcPath(pid_, "status"));
  std::string line;
  std::optional<uid_t> uid;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long real = -1, effective = -1;
    if (fields >> real >> effective && effective >= 0) uid = static_cast<uid_t>(effective);
    break;
  }
  if (!SameProcess(pid_, start_ticks_)) {
    return Error::Win(win::kErrorAccessDenied, "process has exited");
  }
  if (!uid) return Error::Win(win::kErrorGenFailure, "process user unknown");
  return SidForUid(*uid);
}

Status ProcessHandle::Terminate() const {
  if (!handle_.valid()) return Error::Win(win::kErrorInvalidHandle, "invalid process handle");
  if (process_internal::PidfdSendSignal(handle_.fd(), SIGKILL) < 0 && errno != ESRCH) {
    return ErrnoError(errno, "terminate process " + std::to_string(pid_));
  }
  return OkStatus();
}

Status ProcessHandle::WaitExit(const Context& ctx) const {
  if (!handle_.valid()) return Error::Win(win::kErrorInvalidHandle, "invalid process handle");
  const HandleWaitItem exit{handle_.fd(), HandleEvent::kReadable};
  Result<HandleWaitEnd> end = WaitForHandles(ctx, std::span(&exit, 1));
  if (!end) return end.error();
  if (end->kind != HandleWaitEnd::Kind::kReady) return *ctx.Err();
  return OkStatus();
}

bool SameImageName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

Result<std::vector<ProcessEntry>> Snapshot() {
  if (Status s = AtFaultPoint("process.snapshot"); !s) return s.error();
  std::vector<ProcessEntry> out;
  // The image's name from its path; the process's short name where it has no path to read (a
  // kernel thread, a process that is exiting). A process gone before either is read is left out.
  // (Neither read asks the kernel for the process's statistics, which costs more than both: a
  // snapshot is taken several times for every engine start and stop.)
  Status listed = ForEachProcessId([&out](pid_t pid) {
    ProcessEntry row;
    row.pid = pid;
    if (auto exe = ReadLink(ProcPath(pid, "exe"))) {
      row.image_name = std::filesystem::path(*exe).filename().string();
    } else if (auto comm = ReadShortName(pid)) {
      row.image_name = std::move(*comm);
    } else {
      return true;
    }
    out.push_back(std::move(row));
    return true;
  });
  if (!listed) return listed.error();
  std::ranges::sort(out, {}, &ProcessEntry::pid);

  Result<std::vector<ProcessEntry>> extra = ExtraProcessRows();
  if (!extra) return extra.error();
  out.insert(out.end(), extra->begin(), extra->end());
  return out;
}

// Linux lets an executing file be replaced by rename, so the honest question is the one the
// caller means: does any process run this very file (same device and inode)? Each process's exe
// link is stat'ed; processes whose link cannot be read (gone, or another account's without the
// right) are passed over.
Result<bool> ImageInUse(const std::filesystem::path& path) {
  if (Status s = AtFaultPoint("process.image_in_use", path.native()); !s) return s.error();
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return ErrnoError(errno, "stat " + path.native());
  }
  bool in_use = false;
  Status listed = ForEachProcessId([&](pid_t pid) {
    struct stat image {};
    if (::stat(ProcPath(pid, "exe").c_str(), &image) != 0) return true;
    in_use = image.st_dev == file.st_dev && image.st_ino == file.st_ino;
    return !in_use;
  });
  if (!listed) return listed.error();
  return in_use;
}

Status ConsoleBreak(ProcessId pid) {
  if (pid <= 0) return GoneError(pid);
  if (Status s = AtFaultPoint("process.console_break", std::to_string(pid)); !s) return s;
  ProcStat st;
  if (int err = ReadProcStat(pid, &st); err != 0) {
    if (err == ENOENT) return GoneError(pid);
    return ErrnoError(err, "read process " + std::to_string(pid));
  }
  if (st.pgrp != pid) {
    return Error::Win(win::kErrorInvalidParameter,
                      "process " + std::to_string(pid) + " leads no console group");
  }
  if (::kill(-pid, SIGINT) < 0) {
    if (errno == ESRCH) return GoneError(pid);
    return ErrnoError(errno, "console break " + std::to_string(pid));
  }
  return OkStatus();
}

}  // namespace vantora::platform
