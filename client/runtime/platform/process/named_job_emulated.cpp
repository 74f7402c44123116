// Emulated named jobs. Every create, open, close and membership change runs under one
// machine-wide lock (jobs/registry.lock), so a name is created, found or retired atomically for
// all processes. A handle is an open description of jobs/<name>/handles holding a shared flock:
// the kernel drops it when the holder dies, which is how a job outlives exactly its handles.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/process/job_hooks.h"
#include "client/runtime/platform/process/named_job.h"

namespace vantora::platform {
namespace {

using win::ErrnoError;
using Json = nlohmann::json;

constexpr char kJobFile[] = "job.json";
constexpr char kHandlesFile[] = "handles";
constexpr size_t kMaxNameUnits = 260;

// ---- names ----

Result<std::string> Utf8Of(std::u16string_view name) {
  std::optional<std::string> utf8 = strings::Utf16ToUtf8Exact(name);
  if (!utf8) return Error::Win(win::kErrorInvalidParameter, "job name is not valid UTF-16");
  return std::move(*utf8);
}

// Object names compare without regard to ASCII case; everything but letters, digits, '.', '-'
// and '_' is escaped, so no name can reach outside jobs/ or collide with another.
Result<std::string> FolderNameOf(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxNameUnits)
    return Error::Win(win::kErrorInvalidParameter, "job name length");
  if (name.find(u'\0') != std::u16string_view::npos)
    return Error::Win(win::kErrorInvalidParameter, "job name holds NUL");
  auto utf8 = Utf8Of(name);
  if (!utf8) return utf8.error();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : *utf8) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    // A leading '.' would hide the folder and allow "." and "..".
    if (plain && !(c == '.' && out.empty())) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (out.size() > 255) return Error::Win(win::kErrorFilenameExcedRange, "job name too long");
  return out;
}

std::filesystem::path JobsRoot() { return MachinePath("jobs"); }

// The machine-wide lock over every job. Opened read-only: any account that may open a job must
// be able to take it, while only the machine's owner may create the file.
class JobsLock {
 public:
  explicit JobsLock(int fd) : fd_(fd) {}
  JobsLock(JobsLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  JobsLock(const JobsLock&) = delete;
  JobsLock& operator=(const JobsLock&) = delete;
  JobsLock& operator=(JobsLock&&) = delete;
  ~JobsLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

Result<JobsLock> LockJobs() {
  std::filesystem::path path = JobsRoot() / "registry.lock";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    if (Status s = EnsureMachineFolder(JobsRoot()); !s) return s.error();
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (fd < 0) return ErrnoError(errno, "open " + path.string());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return ErrnoError(err, "lock " + path.string());
  }
  return JobsLock(fd);
}

// ---- security ----

// Whether the job's DACL admits this process: an allow entry for SY (effective uid 0), BA
// (uid 0 or group 0), WD, or this process's own user; a matching deny entry refuses.
bool Admits(std::string_view sddl) {
  Sid self = ProcessUserSid();
  bool is_root = ::geteuid() == 0;
  bool in_admins = is_root || ::getegid() == 0;
  if (!in_admins) {
    gid_t groups[256];
    int n = ::getgroups(256, groups);
    for (int i = 0; i < n; ++i) in_admins = in_admins || groups[i] == 0;
  }
  bool allowed = false;
  size_t pos = 0;
  while ((pos = sddl.find('(', pos)) != std::string_view::npos) {
    size_t end = sddl.find(')', pos);
    if (end == std::string_view::npos) break;
    std::string_view ace = sddl.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (size_t semi; (semi = ace.find(';', start)) != std::string_view::npos; start = semi + 1) {
      fields.push_back(ace.substr(start, semi - start));
    }
    fields.push_back(ace.substr(start));
    if (fields.size() != 6) continue;
    std::string_view who = fields[5];
    bool matches = (who == "SY" && is_root) || (who == "BA" && in_admins) || who == "WD";
    if (!matches) {
      auto sid = ParseSid(who);
      matches = sid && *sid == self;
    }
    if (!matches) continue;
    if (fields[0] == "D") return false;
    if (fields[0] == "A") allowed = true;
  }
  return allowed;
}

// ---- job folder ----

Result<Json> ReadJob(const std::filesystem::path& dir) {
  auto text = ReadMachineFile(dir / kJobFile);
  if (!text) return text.error();
  Json job = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!job.is_object() || !job.contains("members") || !job["members"].is_array() ||
      !job.contains("limits") || !job["limits"].is_number_unsigned()) {
    return Error::Win(win::kErrorInternalError, "job table damaged: " + (dir / kJobFile).string());
  }
  return job;
}

Status WriteJob(const std::filesystem::path& dir, const Json& job) {
  return WriteMachineFile(dir / kJobFile, job.dump(2) + "\n", /*create_parents=*/false);
}

std::vector<ProcessStamp> Members(const Json& job) {
  std::vector<ProcessStamp> out;
  for (const Json& m : job["members"]) {
    if (auto stamp = OwnerFromJson(m)) out.push_back(*stamp);
  }
  return out;
}

// True when some process holds a handle to the job in `dir`. Under the jobs lock.
bool HasHandles(const std::filesystem::path& dir) {
  int fd = ::open((dir / kHandlesFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Kills the members still running; this process last, since it cannot go on afterwards.
void KillMembers(const std::vector<ProcessStamp>& members) {
  ProcessStamp self = SelfStamp();
  bool self_member = false;
  for (const ProcessStamp& m : members) {
    if (m == self) {
      self_member = true;
      continue;
    }
    if (IsAlive(m)) ::kill(m.pid, SIGKILL);
  }
  if (self_member) ::kill(self.pid, SIGKILL);
}

// The job lost its last handle: a kill-on-close job ends its members, then the name goes.
// Under the jobs lock.
void RetireJob(const std::filesystem::path& dir) {
  auto job = ReadJob(dir);
  std::error_code ec;
  if (job && ((*job)["limits"].get<uint32_t>() & kJobLimitKillOnJobClose) != 0) {
    std::vector<ProcessStamp> members = Members(*job);
    // The folder goes first: if this process is a member, it does not come back.
    std::filesystem::remove_all(dir, ec);
    KillMembers(members);
    return;
  }
  std::filesystem::remove_all(dir, ec);
}

// Retires the job in `dir` when nobody holds a handle to it. Returns true when it is still there.
bool ReapIfClosed(const std::filesystem::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (HasHandles(dir)) return true;
  RetireJob(dir);
  return false;
}

Result<int> TakeHandle(const std::filesystem::path& dir) {
  int fd = ::open((dir / kHandlesFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoError(errno, "open job handle");
  if (::flock(fd, LOCK_SH) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError(err, "lock job handle");
  }
  return fd;
}

// ---- membership of this process (for the children it starts) ----

struct JoinedJob {
  std::filesystem::path dir;
  std::string instance;
};

struct Joined {
  std::mutex mu;
  std::vector<JoinedJob> jobs;
};

Joined& TheJoined() {
  static auto* joined = new Joined;
  return *joined;
}

// Reads the job in `dir` if it is still the same instance.
std::optional<Json> SameJob(const JoinedJob& joined) {
  auto job = ReadJob(joined.dir);
  if (!job || (*job).value("instance", std::string()) != joined.instance) return std::nullopt;
  return *job;
}

}  // namespace

Result<std::filesystem::path> NamedJobFolder(std::u16string_view name) {
  auto folder = FolderNameOf(name);
  if (!folder) return folder.error();
  return JobsRoot() / *folder;
}

Result<NamedJob> CreateNamedJob(std::u16string_view name, std::string_view sddl) {
  auto dir = NamedJobFolder(name);
  if (!dir) return dir.error();
  auto utf8 = Utf8Of(name);
  if (Status s = FaultPoint("job.create", *utf8); !s) return s.error();
  auto lock = LockJobs();
  if (!lock) return lock.error();
  if (ReapIfClosed(*dir)) {
    auto existing = ReadJob(*dir);
    if (existing && !Admits((*existing).value("sddl", std::string()))) {
      return Error::Win(win::kErrorAccessDenied, "job exists and denies access: " + *utf8);
    }
    return Error::Win(win::kErrorAlreadyExists, "job exists: " + *utf8);
  }
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);  // a folder left half made by a creator that died
  if (::mkdir(dir->c_str(), 0755) != 0) return ErrnoError(errno, "create job " + *utf8);
  auto instance = ids::NewId32();
  if (!instance) return instance.error();
  Json job = {{"name", *utf8},
              {"instance", *instance},
              {"sddl", std::string(sddl)},
              {"limits", 0u},
              {"creator", OwnerJson(SelfStamp())},
              {"members", Json::array()}};
  int handles = ::open((*dir / kHandlesFile).c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (handles < 0) return ErrnoError(errno, "create job handles");
  ::close(handles);
  if (Status s = WriteJob(*dir, job); !s) {
    std::filesystem::remove_all(*dir, ec);
    return s.error();
  }
  auto fd = TakeHandle(*dir);
  if (!fd) {
    std::filesystem::remove_all(*dir, ec);
    return fd.error();
  }
  NamedJob handle;
  handle.name_ = std::u16string(name);
  handle.dir_ = *dir;
  handle.instance_ = *instance;
  handle.access_ = kJobAllAccess;
  handle.handle_fd_ = *fd;
  return handle;
}

Result<NamedJob> OpenNamedJob(std::u16string_view name, uint32_t desired_access) {
  auto dir = NamedJobFolder(name);
  if (!dir) return dir.error();
  auto utf8 = Utf8Of(name);
  if (Status s = FaultPoint("job.open", *utf8); !s) return s.error();
  auto lock = LockJobs();
  if (!lock) return lock.error();
  if (!ReapIfClosed(*dir)) return Error::Win(win::kErrorFileNotFound, "no job named " + *utf8);
  auto job = ReadJob(*dir);
  if (!job) return job.error();
  if (!Admits((*job).value("sddl", std::string()))) {
    return Error::Win(win::kErrorAccessDenied, "job denies access: " + *utf8);
  }
  auto fd = TakeHandle(*dir);
  if (!fd) return fd.error();
  NamedJob handle;
  handle.name_ = std::u16string(name);
  handle.dir_ = *dir;
  handle.instance_ = (*job).value("instance", std::string());
  handle.access_ = desired_access;
  handle.handle_fd_ = *fd;
  return handle;
}

NamedJob::NamedJob(NamedJob&& other) noexcept
    : name_(std::move(other.name_)),
      dir_(std::move(other.dir_)),
      instance_(std::move(other.instance_)),
      access_(other.access_),
      handle_fd_(std::exchange(other.handle_fd_, -1)) {}

NamedJob& NamedJob::operator=(NamedJob&& other) noexcept {
  if (this != &other) {
    Close();
    name_ = std::move(other.name_);
    dir_ = std::move(other.dir_);
    instance_ = std::move(other.instance_);
    access_ = other.access_;
    handle_fd_ = std::exchange(other.handle_fd_, -1);
  }
  return *this;
}

NamedJob::~NamedJob() { Close(); }

void NamedJob::Close() {
  if (handle_fd_ < 0) return;
  auto lock = LockJobs();
  ::close(std::exchange(handle_fd_, -1));
  if (!lock) return;  // the next caller that finds the job without handles retires it
  ReapIfClosed(dir_);
}

Status NamedJob::SetLimits(uint32_t flags) {
  if (!Valid()) return Error::Win(win::kErrorInvalidHandle, "invalid job handle");
  if ((access_ & kJobSetAttributes) == 0)
    return Error::Win(win::kErrorAccessDenied, "job handle lacks set access");
  auto utf8 = Utf8Of(name_);
  if (Status s = FaultPoint("job.set_limits", *utf8); !s) return s;
  auto lock = LockJobs();
  if (!lock) return lock.error();
  auto job = ReadJob(dir_);
  if (!job) return job.error();
  (*job)["limits"] = flags;
  return WriteJob(dir_, *job);
}

Result<uint32_t> NamedJob::ReadLimits() const {
  if (!Valid()) return Error::Win(win::kErrorInvalidHandle, "invalid job handle");
  if ((access_ & kJobQuery) == 0)
    return Error::Win(win::kErrorAccessDenied, "job handle lacks query access");
  auto utf8 = Utf8Of(name_);
  if (Status s = FaultPoint("job.read_limits", *utf8); !s) return s.error();
  auto job = ReadJob(dir_);
  if (!job) return job.error();
  return (*job)["limits"].get<uint32_t>();
}

Status NamedJob::AssignSelf() {
  if (!Valid()) return Error::Win(win::kErrorInvalidHandle, "invalid job handle");
  if ((access_ & kJobAssignProcess) == 0)
    return Error::Win(win::kErrorAccessDenied, "job handle lacks assign access");
  auto utf8 = Utf8Of(name_);
  if (Status s = FaultPoint("job.assign", *utf8); !s) return s;
  auto lock = LockJobs();
  if (!lock) return lock.error();
  auto job = ReadJob(dir_);
  if (!job) return job.error();
  ProcessStamp self = SelfStamp();
  std::vector<ProcessStamp> members = Members(*job);
  if (std::ranges::find(members, self) == members.end()) {
    (*job)["members"].push_back(OwnerJson(self));
    if (Status s = WriteJob(dir_, *job); !s) return s;
  }
  Joined& joined = TheJoined();
  std::lock_guard guard(joined.mu);
  joined.jobs.push_back(JoinedJob{dir_, instance_});
  return OkStatus();
}

Status NamedJob::AssignProcess(ProcessId pid, uint64_t start_ticks) {
  if (!Valid()) return Error::Win(win::kErrorInvalidHandle, "invalid job handle");
  if ((access_ & kJobAssignProcess) == 0)
    return Error::Win(win::kErrorAccessDenied, "job handle lacks assign access");
  auto start = ProcessStartTicks(pid);
  if (!start || *start != start_ticks) {
    return Error::Win(win::kErrorInvalidParameter, "no such process to assign");
  }
  auto lock = LockJobs();
  if (!lock) return lock.error();
  auto job = ReadJob(dir_);
  if (!job) return job.error();
  const ProcessStamp stamp{pid, start_ticks};
  std::vector<ProcessStamp> members = Members(*job);
  if (std::ranges::find(members, stamp) != members.end()) return OkStatus();
  (*job)["members"].push_back(OwnerJson(stamp));
  return WriteJob(dir_, *job);
}

Result<uint32_t> NamedJob::ActiveProcessCount() const {
  if (!Valid()) return Error::Win(win::kErrorInvalidHandle, "invalid job handle");
  if ((access_ & kJobQuery) == 0)
    return Error::Win(win::kErrorAccessDenied, "job handle lacks query access");
  auto utf8 = Utf8Of(name_);
  if (Status s = FaultPoint("job.query", *utf8); !s) return s.error();
  auto job = ReadJob(dir_);
  if (!job) return job.error();
  uint32_t active = 0;
  for (const ProcessStamp& m : Members(*job)) {
    if (IsAlive(m)) ++active;
  }
  return active;
}

Result<bool> NamedJob::IsProcessInJob(pid_t pid) const {
  if (!Valid()) return Error::Win(win::kErrorInvalidHandle, "invalid job handle");
  if ((access_ & kJobQuery) == 0)
    return Error::Win(win::kErrorAccessDenied, "job handle lacks query access");
  auto start = ProcessStartTicks(pid);
  if (!start) return false;
  auto job = ReadJob(dir_);
  if (!job) return job.error();
  std::vector<ProcessStamp> members = Members(*job);
  return std::ranges::find(members, ProcessStamp{pid, *start}) != members.end();
}

Status NamedJob::TerminateJob(uint32_t /*exit_code*/) {
  if (!Valid()) return Error::Win(win::kErrorInvalidHandle, "invalid job handle");
  if ((access_ & kJobTerminate) == 0)
    return Error::Win(win::kErrorAccessDenied, "job handle lacks terminate access");
  auto utf8 = Utf8Of(name_);
  if (Status s = FaultPoint("job.terminate", *utf8); !s) return s;
  auto job = ReadJob(dir_);
  if (!job) return job.error();
  // A signal cannot carry the exit code: members end as killed.
  KillMembers(Members(*job));
  return OkStatus();
}

namespace process_internal {

bool NamedJobsAllowBreakaway() {
  Joined& joined = TheJoined();
  std::lock_guard guard(joined.mu);
  for (const JoinedJob& j : joined.jobs) {
    auto job = SameJob(j);
    if (job && ((*job)["limits"].get<uint32_t>() & kJobLimitBreakawayOk) == 0) return false;
  }
  return true;
}

Status AddChildToNamedJobs(ProcessId pid, uint64_t start_ticks) {
  Joined& joined = TheJoined();
  std::lock_guard guard(joined.mu);
  if (joined.jobs.empty()) return OkStatus();
  auto lock = LockJobs();
  if (!lock) return lock.error();
  for (const JoinedJob& j : joined.jobs) {
    auto job = SameJob(j);
    if (!job) continue;  // closed: there is nothing left to join
    // Members that exited no longer count; dropping them keeps the table small.
    Json members = Json::array();
    for (const ProcessStamp& m : Members(*job)) {
      if (IsAlive(m)) members.push_back(OwnerJson(m));
    }
    members.push_back(OwnerJson(ProcessStamp{pid, start_ticks}));
    (*job)["members"] = std::move(members);
    if (Status s = WriteJob(j.dir, *job); !s) return s;
  }
  return OkStatus();
}

}  // namespace process_internal
}  // namespace vantora::platform
