#include "client/runtime/platform/machine/machine_root.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"

namespace vantora::platform {
namespace {

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::filesystem::path HomeFolder() {
  if (const char* home = NonEmptyEnv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = getpwuid(geteuid());
      pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return pw->pw_dir;
  }
  // No usable home: a per-user folder that is still absolute.
  return std::filesystem::path("/tmp") / ("vantora-home-" + std::to_string(geteuid()));
}

}  // namespace

std::filesystem::path MachineRoot() {
  if (const char* root = NonEmptyEnv(kMachineRootEnv); root != nullptr) {
    std::filesystem::path path(root);
    if (path.is_relative()) {
      std::error_code ec;
      std::filesystem::path absolute = std::filesystem::absolute(path, ec);
      if (!ec) path = absolute;
    }
    if (path.is_absolute()) return path.lexically_normal();
  }
  if (geteuid() == 0) return "/var/lib/vantora-machine";
  // XDG: a relative XDG_STATE_HOME is invalid and must be ignored.
  if (const char* state = NonEmptyEnv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return std::filesystem::path(state) / "vantora-machine";
  }
  return HomeFolder() / ".local/state/vantora-machine";
}

std::filesystem::path MachinePath(const std::filesystem::path& relative) {
  return MachineRoot() / relative;
}

bool AdoptMachineRootOfSystemRoot() {
  if (NonEmptyEnv(kMachineRootEnv) != nullptr) return false;
  const char* system_root = NonEmptyEnv("SystemRoot");
  if (system_root == nullptr) return false;
  const std::filesystem::path windows(system_root);
  if (!windows.is_absolute() || windows.lexically_normal() != windows ||
      windows.filename() != kWindowsFolder) {
    return false;
  }
  const std::filesystem::path root = windows.parent_path();
  if (root == root.root_path()) return false;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  return ::setenv(kMachineRootEnv, root.c_str(), 1) == 0;
}

namespace {

// Makes the shared folders in the open machine root `dirfd`, which this account owns.
Status MakeSharedFolders(int dirfd, const std::filesystem::path& root) {
  const mode_t mode = ::geteuid() == 0 ? 01777 : 0700;
  for (std::string_view name :
       {kPipesFolder, kSecurityRecordsFolder, kDpapiFolder, kLaunchLogsFolder}) {
    const std::string leaf(name);
    if (::mkdirat(dirfd, leaf.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fs::ErrnoError(errno, "create folder", root / leaf);
    }
    // mkdir applies the umask; the mode must be exact for other accounts to add entries.
    const int fd = ::openat(dirfd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int rc = fd < 0 ? -1 : ::fchmod(fd, mode);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (rc != 0) return fs::ErrnoError(err, "chmod", root / leaf);
  }
  return OkStatus();
}

}  // namespace

Status EnsureMachineRoot() {
  const std::filesystem::path root = MachineRoot();
  std::error_code ec;
  std::filesystem::create_directories(root.parent_path(), ec);
  if (ec) return fs::ErrnoError(ec.value(), "create folder", root.parent_path());
  const bool made = ::mkdir(root.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) return fs::ErrnoError(errno, "create machine root", root);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fs::ErrnoError(errno, "open machine root", root);
  struct stat st {};
  Status s = OkStatus();
  if (::fstat(fd, &st) != 0) {
    s = fs::ErrnoError(errno, "stat machine root", root);
  } else if (st.st_uid == ::geteuid()) {
    // Only the machine's owner lays it out; anyone else finds it as its owner left it. Other
    // accounts must be able to reach the shared folders whatever the umask.
    if (made && ::fchmod(fd, 0755) != 0) s = fs::ErrnoError(errno, "chmod", root);
    if (s) s = MakeSharedFolders(fd, root);
  } else if (::geteuid() == 0) {
    // Another account made it first: everything in it is that account's to arrange, so root
    // would be working among its links.
    s = Error::Win(win::kErrorAccessDenied, "machine root " + root.native() + " belongs to uid " +
                                                std::to_string(st.st_uid) + ", not to root");
  }
  ::close(fd);
  return s;
}

}  // namespace vantora::platform
