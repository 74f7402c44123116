#include "client/runtime/platform/pipe/pipe_endpoint_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"
#include "client/runtime/platform/pipe/pipe_codes.h"
#include "client/runtime/platform/pipe/pipe_folder_linux.h"

namespace vantora::platform::pipe_internal {
namespace {

constexpr char kStagedSocket[] = "s";
constexpr char kStagedRecord[] = "r";

Error NameInUse(std::string_view name, std::string_view why) {
  return Error::Win(win::kErrorAccessDenied,
                    "pipe " + std::string(name) + " is in use: " + std::string(why));
}

Error Errno(int err, std::string_view op, std::string_view name) {
  return Error::Win(win::CodeFromErrno(err),
                    std::string(op) + " " + std::string(name) + ": " + std::strerror(err));
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes `name` from the open folder while it is still the file open as `ours`: never a file
// that took the name meanwhile.
void RemoveIfStillOurs(int dirfd, const std::string& name, int ours_fd) {
  struct stat ours {};
  struct stat now {};
  if (fstat(ours_fd, &ours) == 0 &&
      fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(ours, now)) {
    unlinkat(dirfd, name.c_str(), 0);
  }
}

// Root serves the machine's pipes: what another account left in the shared pipe folder is no
// evidence of a server to it, and nothing of another account's is ever adopted.
bool ServesAsRoot() { return geteuid() == 0; }

bool MadeByRoot(const struct stat& st) { return st.st_uid == 0; }

// Puts a fresh lock file of root's, already locked, at `lock_name` in one step, in place of a
// file, link or folder another account planted there (one it may hold locked itself). Nothing
// when a root lock appeared at the name meanwhile: the caller starts over and meets that one.
Result<std::optional<FileHandle>> ReplaceForeignLock(int dirfd, const std::string& lock_name,
                                                     std::string_view name) {
  Result<std::string> suffix = ids::RandomHex(8);
  if (!suffix) return suffix.error();
  const std::string fresh = ".lock-" + *suffix;
  FileHandle lock(openat(dirfd, fresh.c_str(),
                         O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return Errno(errno, "create lock of pipe", name);
  if (flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    unlinkat(dirfd, fresh.c_str(), 0);
    return Errno(err, "lock pipe", name);
  }
  if (renameat2(dirfd, fresh.c_str(), dirfd, lock_name.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    unlinkat(dirfd, fresh.c_str(), 0);
    if (err == ENOENT) return std::optional<FileHandle>();  // gone meanwhile: start over
    return Errno(err, "replace lock of pipe", name);
  }
  // `fresh` now names what was at the lock's name.
  struct stat displaced {};
  if (fstatat(dirfd, fresh.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(displaced.st_mode) && MadeByRoot(displaced)) {
    // Another root server put its lock there first: it stays, ours goes.
    renameat2(dirfd, fresh.c_str(), dirfd, lock_name.c_str(), RENAME_EXCHANGE);
    unlinkat(dirfd, fresh.c_str(), 0);
    return std::optional<FileHandle>();
  }
  if (unlinkat(dirfd, fresh.c_str(), 0) != 0 && errno == EISDIR) {
    unlinkat(dirfd, fresh.c_str(), AT_REMOVEDIR);  // a non-empty folder stays, out of the way
  }
  return std::optional<FileHandle>(std::move(lock));
}

// Opens and locks the name's lock file. Lock files are never removed, so the inode a process
// locks is the one every other process finds; the recheck after locking still guards against
// a file swapped by its owner. Root locks only a lock file of its own.
Result<FileHandle> LockName(int dirfd, const std::string& lock_name, std::string_view name) {
  const bool root = ServesAsRoot();
  for (int attempt = 0; attempt < 4; ++attempt) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    FileHandle lock(openat(dirfd, lock_name.c_str(), kFlags));
    if (!lock.valid() && errno == ENOENT) {
      lock.Reset(openat(dirfd, lock_name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
      if (!lock.valid() && errno == EEXIST) continue;
    }
    bool foreign = false;
    struct stat held {};
    if (!lock.valid()) {
      if (errno != ELOOP) return Errno(errno, "open lock of pipe", name);
      if (!root) return NameInUse(name, "its lock file is a link");
      foreign = true;
    } else {
      if (fstat(lock.fd(), &held) != 0) return Errno(errno, "stat lock of pipe", name);
      if (root && (!S_ISREG(held.st_mode) || !MadeByRoot(held))) foreign = true;
    }
    if (foreign) {
      Result<std::optional<FileHandle>> replaced = ReplaceForeignLock(dirfd, lock_name, name);
      if (!replaced) return replaced.error();
      if (!*replaced) continue;
      lock = std::move(**replaced);
      if (fstat(lock.fd(), &held) != 0) return Errno(errno, "stat lock of pipe", name);
    } else {
      if (!S_ISREG(held.st_mode)) return NameInUse(name, "its lock file is not a regular file");
      if (flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return NameInUse(name, "another process serves it");
        return Errno(errno, "lock pipe", name);
      }
    }
    struct stat now {};
    if (fstatat(dirfd, lock_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(held, now)) {
      return lock;
    }
  }
  return NameInUse(name, "its lock file keeps changing");
}

// With the lock held no cooperating server serves the name, so a socket left at the name is a
// dead server's, unless a process outside this protocol listens on it.
Status CheckLeftover(int dirfd, const std::string& leaf, std::string_view name) {
  struct stat st {};
  if (fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OkStatus();
    return Errno(errno, "stat pipe", name);
  }
  if (ServesAsRoot() && !MadeByRoot(st)) {
    // Another account's socket, file or folder: no server of root's. A folder is moved out of
    // the way; anything else is replaced when the socket is published.
    if (!S_ISDIR(st.st_mode)) return OkStatus();
    Result<std::string> suffix = ids::RandomHex(8);
    if (!suffix) return suffix.error();
    const std::string aside = ".refused-" + *suffix;
    if (renameat(dirfd, leaf.c_str(), dirfd, aside.c_str()) != 0) {
      return Errno(errno, "move aside a folder at pipe", name);
    }
    if (unlinkat(dirfd, aside.c_str(), AT_REMOVEDIR) != 0) {
      // Not empty: it stays under its new name, where it is in nobody's way.
    }
    return OkStatus();
  }
  if (S_ISDIR(st.st_mode)) return NameInUse(name, "a folder has its name");
  if (!S_ISSOCK(st.st_mode)) return OkStatus();  // a planted file or link: replaced, not followed
  Result<SocketAddress> address = EndpointAddress(dirfd, leaf);
  if (!address) return address.error();
  FileHandle probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return Errno(errno, "socket for pipe", name);
  if (connect(probe.fd(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) == 0 ||
      errno == EAGAIN) {
    return NameInUse(name, "a process that does not hold its lock listens on it");
  }
  return OkStatus();
}

Status ApplySecurity(HandleRef socket_file, const std::optional<SecurityDescriptor>& security,
                     std::string_view name) {
  if (security) {
    if (Status s = SetDacl(socket_file, *security); !s) {
      return Error::Context("set security of pipe " + std::string(name), s.error());
    }
    return OkStatus();
  }
  if (chmod(FdPath(socket_file.fd()).c_str(), 0600) != 0) return Errno(errno, "chmod pipe", name);
  return OkStatus();
}

}  // namespace

Result<std::shared_ptr<Endpoint>> Endpoint::Create(
    std::string leaf, std::string display_name, const std::optional<SecurityDescriptor>& security,
    uint32_t max_instances) {
  std::shared_ptr<Endpoint> ep(new Endpoint());
  ep->leaf_ = std::move(leaf);
  ep->display_name_ = std::move(display_name);
  ep->max_instances_ = max_instances;
  const std::string& name = ep->display_name_;

  Result<FileHandle> dir = OpenPipeFolder(/*create=*/true);
  if (!dir) return dir.error();
  ep->dir_ = std::move(*dir);
  const int dirfd = ep->dir_.fd();

  Result<FileHandle> lock = LockName(dirfd, ep->leaf_ + ".lock", name);
  if (!lock) return lock.error();
  ep->lock_ = std::move(*lock);
  if (Status s = CheckLeftover(dirfd, ep->leaf_, name); !s) return s.error();

  // Bound, secured and listening before it appears under its name: nobody can reach a socket
  // with default permissions, and clients never find a name that refuses them.
  Result<std::string> suffix = ids::RandomHex(8);
  if (!suffix) return suffix.error();
  const std::string staging = ".new-" + *suffix;
  if (mkdirat(dirfd, staging.c_str(), 0700) != 0) return Errno(errno, "stage pipe", name);
  FileHandle stage(openat(dirfd, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto publish = [&]() -> Status {
    if (!stage.valid()) return Errno(errno, "open staging folder of pipe", name);
    ep->listen_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!ep->listen_.valid()) return Errno(errno, "socket for pipe", name);
    Result<SocketAddress> staged = EndpointAddress(stage.fd(), kStagedSocket);
    if (!staged) return staged.error();
    if (bind(ep->listen_.fd(), reinterpret_cast<const sockaddr*>(&staged->addr), staged->len) !=
        0) {
      return Errno(errno, "bind pipe", name);
    }
    ep->socket_file_.Reset(openat(stage.fd(), kStagedSocket, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!ep->socket_file_.valid()) return Errno(errno, "open socket of pipe", name);
    if (Status s = ApplySecurity(ep->socket_file_, security, name); !s) return s;
    if (listen(ep->listen_.fd(), 0) != 0) return Errno(errno, "listen on pipe", name);
    // The record first: whoever finds the socket finds the record that describes it.
    {
      FileHandle record(openat(stage.fd(), kStagedRecord,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!record.valid()) return Errno(errno, "record pipe", name);
      const std::string line = PipeRecordLine(max_instances);
      if (fchmod(record.fd(), 0644) != 0 ||
          write(record.fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return Errno(errno, "record pipe", name);
      }
    }
    ep->record_file_.Reset(openat(stage.fd(), kStagedRecord, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!ep->record_file_.valid()) return Errno(errno, "open record of pipe", name);
    const std::string record_name = ep->leaf_ + std::string(kPipeRecordSuffix);
    if (renameat(stage.fd(), kStagedRecord, dirfd, record_name.c_str()) != 0) {
      if (errno == EPERM || errno == EACCES) {
        return NameInUse(name, "a leftover of another account is in the way");
      }
      return Errno(errno, "publish pipe record", name);
    }
    if (renameat(stage.fd(), kStagedSocket, dirfd, ep->leaf_.c_str()) != 0) {
      if (errno == EPERM || errno == EACCES) {
        return NameInUse(name, "a leftover of another account is in the way");
      }
      return Errno(errno, "publish pipe", name);
    }
    return OkStatus();
  };
  Status published = publish();
  if (stage.valid()) {
    unlinkat(stage.fd(), kStagedSocket, 0);
    unlinkat(stage.fd(), kStagedRecord, 0);
  }
  unlinkat(dirfd, staging.c_str(), AT_REMOVEDIR);
  if (!published) {
    ep->socket_file_.Reset();  // not published: nothing to remove under the name
    ep->RemoveRecord();
    return published.error();
  }
  return ep;
}

void Endpoint::RemoveRecord() {
  if (!record_file_.valid()) return;
  RemoveIfStillOurs(dir_.fd(), leaf_ + std::string(kPipeRecordSuffix), record_file_.fd());
  record_file_.Reset();
}

Endpoint::~Endpoint() {
  RemoveRecord();
  if (socket_file_.valid()) {
    RemoveIfStillOurs(dir_.fd(), leaf_, socket_file_.fd());
    // A side record left behind only describes a socket that no longer exists.
    if (Result<FileInfo> info = Info(socket_file_)) (void)ForgetSecurity(info->id);
  }
  // Closing the socket before the lock: once the lock is free the name is free.
  listen_.Reset();
  socket_file_.Reset();
  lock_.Reset();
}

uint32_t Endpoint::instances() const {
  std::lock_guard lock(mu_);
  return instances_;
}

void Endpoint::AddInstance() {
  std::lock_guard lock(mu_);
  ++instances_;
  ++free_;
  RelistenLocked();
}

void Endpoint::RemoveInstance(bool was_free) {
  std::lock_guard lock(mu_);
  --instances_;
  if (was_free) --free_;
  RelistenLocked();
}

void Endpoint::InstanceConnected() {
  std::lock_guard lock(mu_);
  --free_;
  RelistenLocked();
}

void Endpoint::InstanceFreed() {
  std::lock_guard lock(mu_);
  ++free_;
  RelistenLocked();
}

void Endpoint::RelistenLocked() {
  // A Unix socket queues one connection more than its backlog, so backlog free-1 admits exactly
  // as many waiting clients as there are free instances. With no free instance one client can
  // still queue (and is served when an instance frees) where Windows would answer 231.
  if (listen_.valid()) listen(listen_.fd(), free_ > 0 ? static_cast<int>(free_) - 1 : 0);
}

}  // namespace vantora::platform::pipe_internal
