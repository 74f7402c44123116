/*
 * Replaces whole files so that a reader finds either the old or the new content, and changes JSON
 * tables under an exclusive file lock. UpdateTable holds a TableLock across ReadTable, the
 * caller's change and WriteTable, so processes that all update through it lose no change.
 * WriteTable ends in WriteMachineFile, which syncs a temporary file before renaming it over the
 * target.
 */
#include "client/runtime/platform/machine/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/internal/fs/win_codes.h"

namespace vantora::platform {
namespace {

// Together with the pid this gives each temporary file of the process its own name, also across
// threads.
std::atomic<uint64_t> temp_counter{0};

Status WriteAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::ErrnoError(errno, "write", path);
    }
    // write may take only part of the data: if it accepts 4096 of 10000 bytes, the loop goes on
    // with the remaining 5904.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Status SyncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fs::ErrnoError(errno, "open folder", folder);
  int rc = ::fsync(fd);
  // Saved at once, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fs::ErrnoError(err, "fsync folder", folder);
  return OkStatus();
}

}  // namespace

Status EnsureMachineFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fs::ErrnoError(ec.value(), "create folder", folder);
  return OkStatus();
}

Status WriteMachineFile(const std::filesystem::path& path, std::string_view bytes,
                        bool create_parents) {
  // The temporary file goes into the target's own folder because rename cannot replace a file
  // across file systems.
  const std::filesystem::path folder = path.parent_path();
  if (create_parents) {
    if (Status s = EnsureMachineFolder(folder); !s) return s;
  }
  // Leading dot: temporaries never look like table, key or value names.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder /
           (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1)));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Only a name that is already taken is worth another attempt, and the counter then supplies a
    // new one; other errors would just repeat.
    if (fd < 0 && errno != EEXIST) return fs::ErrnoError(errno, "create", temp);
  }
  if (fd < 0) return fs::ErrnoError(EEXIST, "create", temp);
  Status s = WriteAll(fd, bytes, temp);
  if (s && ::fsync(fd) != 0) s = fs::ErrnoError(errno, "fsync", temp);
  // The descriptor is closed even after a failed write, but a close error is reported only when
  // nothing failed before it. The rename below needs every earlier step to have succeeded, so a
  // failure up to there leaves the target as it was.
  if (::close(fd) != 0 && s) s = fs::ErrnoError(errno, "close", temp);
  if (s && ::rename(temp.c_str(), path.c_str()) != 0) {
    s = fs::ErrnoError2(errno, "rename", temp, path);
  }
  if (!s) {
    ::unlink(temp.c_str());
    return s;
  }
  // Syncing the folder makes the rename itself durable. An error from here means the new content
  // is already in place under its name, though it may not survive a crash.
  return SyncFolder(folder);
}

Result<std::string> ReadMachineFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fs::ErrnoError(errno, "open", path);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fs::ErrnoError(err, "read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<TableLock> TableLock::Acquire(const std::filesystem::path& table_path) {
  if (Status s = EnsureMachineFolder(table_path.parent_path()); !s) return s.error();
  // The lock is a separate file because each write replaces the table's inode; a lock on the table
  // itself would stay with the old file.
  std::filesystem::path lock_path = table_path;
  lock_path += ".lock";
  // Read access is all flock needs, so every account that can read the table can also take part
  // in its locking, whoever created the lock file.
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fs::ErrnoError(errno, "open lock", lock_path);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fs::ErrnoError(err, "lock", lock_path);
  }
  return TableLock(fd);
}

// The source is left at -1 so that only one object closes the descriptor and thereby ends the
// lock.
TableLock::TableLock(TableLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TableLock& TableLock::operator=(TableLock&& other) noexcept {
  if (this != &other) {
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
    // A missing table counts as empty, which lets the first UpdateTable create it.
    if (fs::IsNotFound(text.error())) return nlohmann::json::object();
    return text.error();
  }
  nlohmann::json table = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (table.is_discarded()) {
    return Error::WithText(std::string(kMachineTableInvalid),
                           std::string(kMachineTableInvalid) + ": " + path.native());
  }
  return table;
}

Status WriteTable(const std::filesystem::path& path, const nlohmann::json& table) {
  return WriteMachineFile(path, table.dump(2) + "\n");
}

Status UpdateTable(const std::filesystem::path& path,
                   const std::function<Status(nlohmann::json&)>& change) {
  // Taken before the read and released on return, after the write. Reading first would let another
  // writer's change slip in between and be overwritten.
  Result<TableLock> lock = TableLock::Acquire(path);
  if (!lock) return lock.error();
  Result<nlohmann::json> table = ReadTable(path);
  if (!table) return table.error();
  if (Status s = change(*table); !s) return s;
  return WriteTable(path, *table);
}

}  // namespace vantora::platform
