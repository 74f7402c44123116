/*
 * Keeps the emulated machine's files: whole reads up to a size cap, atomic replacement, and JSON
 * tables changed under a lock on a sibling file. UpdateTable holds a TableLock while it reads,
 * changes and writes a table, and the wait for that lock ends with the caller's context.
 * Path-based writes and locks open the parent folder once and hand its descriptor to
 * WriteMachineFileAt or AcquireAt, which work on bare names inside it. CachedTable reads without
 * the lock and parses again only when the file's stamp has changed.
 */
#include "client/runtime/platform/machine/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/machine/machine_root.h"

namespace vantora::platform {
namespace {

std::atomic<uint64_t> temp_counter{0};

Status WriteAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::ErrnoError(errno, "write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Polls the lock until it is free or the context ends: flock itself cannot be told to give up.
// The deadline is read from the context rather than waited for through a timer, so the wait also
// ends in a forked child, which has no timer thread.
Status WaitForLock(const Context& ctx, int fd, const std::filesystem::path& shown, int operation) {
  auto gave_up = [&](const Error& why) {
    return Error::Context("waiting for the lock " + shown.native(), why);
  };
  // The pause doubles from 1 ms up to 50 ms and is cut to the time left. With 200 ms to go, the
  // tries fall at about 0, 1, 3, 7, 15, 31, 63, 113, 163 and 200 ms, the last one right at the
  // deadline.
  Duration pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return OkStatus();
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fs::ErrnoError(errno, "lock", shown);
    if (Status s = ctx.Check(); !s) return gave_up(s.error());
    if (std::optional<Duration> left = ctx.Remaining()) {
      // Check alone is not enough: on a clock that starts no timers nothing marks the context as
      // ended when its deadline passes, so the remaining time is tested here as well.
      if (*left <= Duration::zero()) return gave_up(DeadlineExceededError());
      pause = std::min(pause, *left);
    }
    ctx.WaitFor(pause);
    pause = std::min<Duration>(pause * 2, std::chrono::milliseconds(50));
  }
}

// Steady time without timers: the default lock wait only reads its deadline (WaitForLock), and a
// context on this clock starts no timer, which keeps it usable in forked children.
class DeadlineOnlyClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  // The callback is dropped and never runs, so CancelTimer has nothing to cancel.
  uint64_t StartTimer(SteadyTime, std::function<void()>) override { return 0; }
  bool CancelTimer(uint64_t) override { return false; }
};

// The plain file operations: the machine's own files are read below the fault hooks, which read
// the machine's fault table themselves.
const fs::FileOps& RawFileOps() {
  static const fs::FileOps* ops = new fs::FileOps(fs::PosixFileOps());  // never destroyed
  return *ops;
}

Error TooLarge(const std::filesystem::path& path) {
  return Error::WithText(std::string(kMachineTableTooLarge),
                         std::string(kMachineTableTooLarge) + ": " + path.native() +
                             " holds more than " + std::to_string(kMaxMachineTableBytes) +
                             " bytes");
}

Result<nlohmann::json> ParseTable(const std::string& text, const std::filesystem::path& path) {
  nlohmann::json table = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Without exceptions a syntax error comes back as a discarded value. An empty file is one too,
  // so it is reported as invalid, unlike a missing file.
  if (table.is_discarded()) {
    return Error::WithText(std::string(kMachineTableInvalid),
                           std::string(kMachineTableInvalid) + ": " + path.native());
  }
  return table;
}

// What tells one state of a file from another: the file itself, its size and its change times.
struct FileStamp {
  // Device and inode together name a file. A replacement by rename brings another inode, so it is
  // noticed even when the size and times agree.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  // Also compared because a program can set mtime back after a rewrite, while the kernel moves
  // ctime forward by itself.
  timespec ctime{};

  explicit FileStamp(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}

  bool operator==(const FileStamp& other) const {
    auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return dev == other.dev && ino == other.ino && size == other.size && same(mtime, other.mtime) &&
           same(ctime, other.ctime);
  }
};

}  // namespace

Status EnsureMachineFolder(const std::filesystem::path& folder) {
  // Purely textual test. For a root of /srv/machine, the folder /srv/machine/net gives "net" and
  // the root itself gives ".", so both prepare the root first; /srv/other gives "../other" and
  // skips that step.
  const std::filesystem::path below = folder.lexically_relative(MachineRoot());
  if (!below.empty() && *below.begin() != "..") {
    if (Status s = EnsureMachineRoot(); !s) return s;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fs::ErrnoError(ec.value(), "create folder", folder);
  return OkStatus();
}

Status WriteMachineFile(const std::filesystem::path& path, std::string_view bytes,
                        bool create_parents) {
  const std::filesystem::path folder = path.parent_path();
  if (create_parents) {
    if (Status s = EnsureMachineFolder(folder); !s) return s;
  }
  // Creation, rename and sync all go through this one descriptor, so they hit the same folder even
  // if its path is renamed or replaced in the meantime.
  const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return fs::ErrnoError(errno, "open folder", folder);
  Status s = WriteMachineFileAt(dirfd, path.filename().native(), bytes, path);
  ::close(dirfd);
  return s;
}

Status WriteMachineFileAt(int dirfd, const std::string& name, std::string_view bytes,
                          const std::filesystem::path& shown, const MachineFileAccess& access) {
  // Used for error texts only; the file calls go through dirfd.
  const std::filesystem::path folder = shown.parent_path();
  // Leading dot: temporaries never look like table, key or value names.
  std::string temp;
  int fd = -1;
  // A leftover file can hold a name if an earlier process had the same pid. O_EXCL turns that into
  // EEXIST, and the next attempt takes the next counter value.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1));
    fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  access.mode);
    if (fd < 0 && errno != EEXIST) return fs::ErrnoError(errno, "create", folder / temp);
  }
  if (fd < 0) return fs::ErrnoError(EEXIST, "create", folder / temp);
  Status s = OkStatus();
  // The hand-over comes before the rename, so the file never appears under its final name with the
  // wrong owner. A group of -1 leaves the group unchanged.
  if (access.owner && *access.owner != ::geteuid() &&
      ::fchown(fd, *access.owner, static_cast<gid_t>(-1)) != 0) {
    s = fs::ErrnoError(errno, "hand over", folder / temp);
  }
  if (s) s = WriteAll(fd, bytes, folder / temp);
  if (s && ::fsync(fd) != 0) s = fs::ErrnoError(errno, "fsync", folder / temp);
  // Closes on every path but keeps the first error, which says more about the cause than a later
  // one.
  if (::close(fd) != 0 && s) s = fs::ErrnoError(errno, "close", folder / temp);
  if (s && ::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
    s = fs::ErrnoError2(errno, "rename", folder / temp, shown);
  }
  if (!s) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return s;
  }
  // Past this point the new content is visible. An error here tells only that the rename may not
  // be durable, not that the old content is still there.
  if (::fsync(dirfd) != 0) return fs::ErrnoError(errno, "fsync folder", folder);
  return OkStatus();
}

Result<std::string> ReadMachineFile(const std::filesystem::path& path) {
  Result<fs::CappedRead> read = fs::ReadCappedWith(RawFileOps(), path, kMaxMachineTableBytes);
  if (!read) return read.error();
  // An oversized file comes back as a successful read with a flag, so it needs its own test before
  // the data is used.
  if (read->too_large) return TooLarge(path);
  return std::move(read->data);
}

Result<TableLock> TableLock::Acquire(const Context& ctx, const std::filesystem::path& table_path) {
  return AcquireIn(ctx, table_path, LOCK_EX);
}

Result<TableLock> TableLock::AcquireShared(const Context& ctx,
                                           const std::filesystem::path& table_path) {
  return AcquireIn(ctx, table_path, LOCK_SH);
}

Result<TableLock> TableLock::AcquireIn(const Context& ctx, const std::filesystem::path& table_path,
                                       int operation) {
  const std::filesystem::path folder = table_path.parent_path();
  if (Status s = EnsureMachineFolder(folder); !s) return s.error();
  std::filesystem::path lock_path = table_path;
  // Appended to the full name, not swapped for the extension: net/routes.json is guarded by
  // net/routes.json.lock. All users of a table must arrive at the same name to exclude one
  // another.
  lock_path += ".lock";
  const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return fs::ErrnoError(errno, "open folder", folder);
  // The folder descriptor is needed only to open the lock file. The returned lock has its own
  // descriptor, so the folder can be closed whether or not the lock was obtained.
  Result<TableLock> lock =
      AcquireAt(ctx, dirfd, lock_path.filename().native(), lock_path, std::nullopt, operation);
  ::close(dirfd);
  return lock;
}

Result<TableLock> TableLock::AcquireAt(const Context& ctx, int dirfd, const std::string& name,
                                       const std::filesystem::path& shown,
                                       std::optional<uid_t> owner) {
  return AcquireAt(ctx, dirfd, name, shown, owner, LOCK_EX);
}

Result<TableLock> TableLock::AcquireAt(const Context& ctx, int dirfd, const std::string& name,
                                       const std::filesystem::path& shown,
                                       std::optional<uid_t> owner, int operation) {
  // Checked before the open, so a context that has already ended leaves no new lock file behind.
  if (Status s = ctx.Check(); !s) {
    return Error::Context("waiting for the lock " + shown.native(), s.error());
  }
  // Read access is all flock needs. O_NONBLOCK: opening a FIFO planted in the lock's place
  // would otherwise wait for a writer that never comes.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // The exclusive create shows whether this call made the file. Only then may the ownership change
  // below apply; a lock file that already existed keeps its owner.
  bool created = true;
  int fd = ::openat(dirfd, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::openat(dirfd, name.c_str(), kFlags);
  }
  if (fd < 0) return fs::ErrnoError(errno, "open lock", shown);
  // From here the object owns the descriptor, so each early return below closes it.
  TableLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fs::ErrnoError(errno, "stat lock", shown);
  if (!S_ISREG(st.st_mode)) {
    return Error::Win(win::kErrorAccessDenied, "lock " + shown.native() + " is not a regular file");
  }
  if (created && owner && *owner != st.st_uid &&
      ::fchown(fd, *owner, static_cast<gid_t>(-1)) != 0) {
    return fs::ErrnoError(errno, "hand over lock", shown);
  }
  if (Status s = WaitForLock(ctx, fd, shown, operation); !s) return s.error();
  return lock;
}

TableLock::TableLock(TableLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TableLock& TableLock::operator=(TableLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking over the other one; the self-assignment test
    // keeps an object from closing its own descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TableLock::~TableLock() {
  // Closing the only descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

Result<nlohmann::json> ReadTable(const std::filesystem::path& path) {
  Result<std::string> text = ReadMachineFile(path);
  if (!text) {
    if (fs::IsNotFound(text.error())) return nlohmann::json::object();
    return text.error();
  }
  return ParseTable(*text, path);
}

Status WriteTable(const std::filesystem::path& path, const nlohmann::json& table) {
  const std::string text = table.dump(2) + "\n";
  // The size includes the added newline: a text of exactly 4194304 bytes is still written, one
  // byte more is refused. Testing before the write keeps the old file in place and ensures that
  // ReadMachineFile's cap accepts what was written.
  if (text.size() > kMaxMachineTableBytes) return TooLarge(path);
  return WriteMachineFile(path, text);
}

// One parsed table with the path, open file and stamp it came from. The parts are only ever set
// together, and a null entry_ means nothing is cached.
struct CachedTable::Entry {
  std::filesystem::path path;
  FileHandle file;  // keeps the inode read from being reused by a later file
  FileStamp stamp;
  std::shared_ptr<const nlohmann::json> table;
};

// Defined here rather than in the header because the unique_ptr member needs the complete Entry
// type to destroy it.
CachedTable::CachedTable() = default;
CachedTable::~CachedTable() = default;

Result<std::shared_ptr<const nlohmann::json>> CachedTable::Read(const std::filesystem::path& path) {
  // Held through reading and parsing as well, so threads that arrive together wait for one parse
  // and then share it. The table handed out is a shared pointer to const and stays valid after the
  // entry is replaced.
  std::lock_guard<std::mutex> lock(mu_);
  struct stat now;
  // lstat looks at the path itself, so a symbolic link shows its own stamp and is then refused by
  // the O_NOFOLLOW open below.
  if (::lstat(path.c_str(), &now) != 0) {
    if (errno != ENOENT) return fs::ErrnoError(errno, "stat", path);
    entry_.reset();
    return std::make_shared<const nlohmann::json>(nlohmann::json::object());
  }
  // The cache holds one table at a time, so asking for another path replaces the entry even if
  // neither file has changed.
  if (entry_ && entry_->path == path && entry_->stamp == FileStamp(now)) return entry_->table;

  // Dropped before the new read, so an error below leaves nothing cached and the next call tries
  // again.
  entry_.reset();
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    // The file may be removed between lstat and open; that counts as missing, just as above.
    if (errno == ENOENT) return std::make_shared<const nlohmann::json>(nlohmann::json::object());
    return fs::ErrnoError(errno, "open", path);
  }
  struct stat opened;
  // Stamps the file actually opened, since the path may have come to name another file after the
  // lstat.
  if (::fstat(file.fd(), &opened) != 0) return fs::ErrnoError(errno, "stat", path);
  Result<fs::CappedRead> read =
      fs::ReadCappedFrom(RawFileOps(), file.fd(), path, kMaxMachineTableBytes);
  if (!read) return read.error();
  if (read->too_large) return TooLarge(path);
  Result<nlohmann::json> table = ParseTable(read->data, path);
  if (!table) return table.error();
  // The stamp taken before the read: a change while it ran shows on the next call.
  entry_ =
      std::make_unique<Entry>(Entry{path, std::move(file), FileStamp(opened),
                                    std::make_shared<const nlohmann::json>(std::move(*table))});
  return entry_->table;
}

Status UpdateTable(const Context& ctx, const std::filesystem::path& path,
                   const std::function<Status(nlohmann::json&)>& change) {
  // The context bounds only the wait for the lock; reading, change and writing are not cut short
  // by it. The lock is released on return, after the write.
  Result<TableLock> lock = TableLock::Acquire(ctx, path);
  if (!lock) return lock.error();
  Result<nlohmann::json> table = ReadTable(path);
  if (!table) return table.error();
  if (Status s = change(*table); !s) return s;
  return WriteTable(path, *table);
}

Status UpdateTable(const std::filesystem::path& path,
                   const std::function<Status(nlohmann::json&)>& change) {
  ScopedContext bounded = DefaultLockContext();
  return UpdateTable(bounded.ctx, path, change);
}

ScopedContext DefaultLockContext() {
  static DeadlineOnlyClock* clock = new DeadlineOnlyClock();  // never destroyed, like the system's
  // The deadline is counted from each call, so every update without a context gets the full wait.
  // Only the clock is shared.
  return WithTimeout(Context::Background(*clock), kDefaultLockWait);
}

}  // namespace vantora::platform
