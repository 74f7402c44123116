#include "client/runtime/engine/core/session_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/filesec/sidecar.h"
#include "client/runtime/platform/identity/account_map.h"

namespace vantora::engine {
namespace {

namespace stdfs = std::filesystem;

constexpr int kNameAttempts = 10;

Error ErrnoText(int err, std::string_view what) {
  return Error::WithText("io_error", std::string(what) + ": " + std::strerror(err));
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoText(errno, "write lease");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

bool IsRegularNoLink(const stdfs::path& path) {
  Result<platform::FileInfo> info = platform::LinkInfo(path);
  return info && (info->attributes & platform::kFileAttributeReparsePoint) == 0 &&
         S_ISREG(info->mode);
}

// Names in the folder, sorted as the system lists them.
Result<std::vector<std::string>> ListNames(const stdfs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error::WithText("io_error", "list " + dir.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads up to `max` bytes from the start of the open file.
Result<std::string> ReadPrefix(int fd, size_t max) {
  std::string data(max, '\0');
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::pread(fd, data.data() + got, max - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoText(errno, "read lease");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace

bool IsPrivateDirName(std::string_view name) {
  if (!name.starts_with(kPrivateDirPrefix)) return false;
  return ids::IsLowerHex(name.substr(kPrivateDirPrefix.size()), 32);
}

Result<stdfs::path> NewPrivateSessionDir(const stdfs::path& work_root) {
  const std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" +
                           platform::ProcessUserSid().ToString() + ")";
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    Result<std::string> suffix = ids::RandomHex(16);
    if (!suffix) return suffix.error();
    stdfs::path dir = work_root / (std::string(kPrivateDirPrefix) + *suffix);
    Result<platform::FileHandle> made = platform::CreateDirectoryWithSecurity(dir, sddl);
    if (made) return dir;
    if (!made.error().HasWinCode(win::kErrorAlreadyExists)) return made.error();
  }
  return Error::Win(win::kErrorAlreadyExists, "private session folder names all exist");
}

void RemovePrivateSessionDir(const stdfs::path& dir) {
  Result<platform::FileInfo> info = platform::LinkInfo(dir);
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  // A side record left behind describes a folder that no longer exists.
  if (!ec && info) (void)platform::RemoveSidecar(info->id);
}

Result<platform::FileHandle> SecretLease(const stdfs::path& path, bool create) {
  int flags = O_RDWR | (create ? O_CREAT : 0);
  Result<platform::FileHandle> file = platform::OpenNoFollow(path, flags, 0600);
  if (!file) return file.error();
  // No sharing: the lock belongs to this open, so any other opener (this process included)
  // that takes the same lock fails at once.
  if (::flock(file->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Error::Win(win::kErrorSharingViolation, "the lease is held by another run");
    }
    return ErrnoText(errno, "lock lease");
  }
  if (create) {
    if (::ftruncate(file->fd(), 0) != 0) return ErrnoText(errno, "truncate lease");
    if (Status s = WriteAll(file->fd(), kNimbarLeaseMarker); !s) return s.error();
    if (::fsync(file->fd()) != 0) return ErrnoText(errno, "flush lease");
  }
  return file;
}

Result<SecretSession> AcquireSecretSession(const stdfs::path& dir) {
  Result<platform::FileHandle> lease = SecretLease(dir / kNimbarLeaseFile, true);
  if (!lease) return lease.error();
  return SecretSession(std::move(*lease));
}

bool NoReparse(const stdfs::path& path) {
  Result<platform::FileInfo> info = platform::LinkInfo(path);
  return info && (info->attributes & platform::kFileAttributeReparsePoint) == 0;
}

SecretRecoveryResult RecoverSecretSessions(const stdfs::path& root) {
  SecretRecoveryResult out;
  auto fail = [&out]() -> SecretRecoveryResult& {
    out.status = ErrSecretRecovery;
    return out;
  };
  if (!root.is_absolute()) return fail();
  std::error_code ec;
  stdfs::file_status st = stdfs::symlink_status(root, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail();
  if (!stdfs::exists(st)) return out;
  stdfs::path clean = root.lexically_normal();
  for (stdfs::path p = clean;; p = p.parent_path()) {
    if (!NoReparse(p)) return fail();
    if (p == p.root_path() || p.parent_path() == p) break;
  }
  Result<std::vector<std::string>> names = ListNames(clean);
  if (!names) return fail();

  for (const std::string& name : *names) {
    stdfs::path dir = clean / name;
    Result<platform::FileInfo> info = platform::LinkInfo(dir);
    if (!IsPrivateDirName(name) || !info || !S_ISDIR(info->mode) ||
        (info->attributes & platform::kFileAttributeReparsePoint) != 0) {
      ++out.report.Skipped;
      continue;
    }
    stdfs::path lease_path = dir / kNimbarLeaseFile;
    if (!NoReparse(dir) || !NoReparse(lease_path)) {
      ++out.report.Skipped;
      continue;
    }
    Result<platform::FileHandle> lease = SecretLease(lease_path, false);
    if (!lease) {
      if (lease.error().HasWinCode(win::kErrorSharingViolation)) {
        ++out.report.Active;
        continue;
      }
      return fail();
    }
    Result<std::string> content = ReadPrefix(lease->fd(), kNimbarLeaseMarker.size() + 1);
    Result<std::vector<std::string>> entries = ListNames(dir);
    bool stale = content && entries && *content == kNimbarLeaseMarker;
    if (stale) {
      for (const std::string& entry : *entries) {
        if ((entry != kNimbarLeaseFile && entry != kNimbarKeyFile) ||
            !IsRegularNoLink(dir / entry)) {
          stale = false;
          break;
        }
      }
    }
    if (!stale) {
      lease->Reset();
      ++out.report.Skipped;
      continue;
    }
    if (::unlink((dir / kNimbarKeyFile).c_str()) != 0 && errno != ENOENT) return fail();
    lease->Reset();
    if (::unlink(lease_path.c_str()) != 0) return fail();
    if (::rmdir(dir.c_str()) != 0) return fail();
    // A side record left behind describes a folder that no longer exists.
    (void)platform::RemoveSidecar(info->id);
    ++out.report.Removed;
  }
  return out;
}

}  // namespace vantora::engine
