#include "client/runtime/platform/filesec/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/filesec/posix_security.h"
#include "client/runtime/platform/filesec/safe_open.h"

namespace vantora::platform {
namespace {

Error Untrusted(const std::filesystem::path& path, std::string_view why) {
  return Error::WithText(std::string(kDataFolderUntrusted),
                         path.string() + ": data folder is not trusted: " + std::string(why));
}

// Root-owned, owner rwx, group and others may only traverse. Explicit, so nothing the parent
// folder's default ACL would hand down survives.
PosixSecurity FreshFolderSecurity(uid_t owner) {
  PosixSecurity security;
  security.uid = owner;
  security.gid = owner == 0 ? 0 : getegid();
  security.is_dir = true;
  security.access.user_obj = kPermRead | kPermWrite | kPermExecute;
  security.access.group_obj = kPermExecute;
  security.access.other = kPermExecute;
  return security;
}

Status Check(int fd, const std::filesystem::path& path) {
  Result<FileInfo> info = Info(fd);
  if (!info) return info.error();
  if (!S_ISDIR(info->mode)) return Untrusted(path, "not a folder");
  if (info->uid != 0 && info->uid != geteuid()) {
    return Untrusted(path, "owned by uid " + std::to_string(info->uid));
  }
  if (info->mode & (S_IWGRP | S_IWOTH)) return Untrusted(path, "writable by group or others");
  Result<PosixSecurity> security = ReadPosixSecurity(fd);
  if (!security) return security.error();
  if (const std::optional<PosixAcl>& def = security->default_acl) {
    const uint8_t mask = def->mask.value_or(kPermRead | kPermWrite | kPermExecute);
    bool writable = ((def->group_obj & mask) | def->other) & kPermWrite;
    for (const auto& [uid, perms] : def->users) writable |= (perms & mask & kPermWrite) != 0;
    for (const auto& [gid, perms] : def->groups) writable |= (perms & mask & kPermWrite) != 0;
    if (writable) return Untrusted(path, "new files would be writable by others");
  }
  return OkStatus();
}

}  // namespace

Result<FileHandle> EnsureServiceDataFolder(const std::filesystem::path& path) {
  Result<ParentAndName> parent = OpenParentNoFollow(path);
  if (!parent) return parent.error();
  const int dirfd = parent->parent.fd();
  const char* name = parent->name.c_str();
  const bool created = mkdirat(dirfd, name, 0700) == 0;
  if (!created && errno != EEXIST) {
    return fs::ErrnoError(errno, "create folder", path, fs::ExistsCode::kAlreadyExists);
  }
  FileHandle folder(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    int err = errno;
    struct stat st {};
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return Untrusted(path, "it is a link (reparse point)");
      if (!S_ISDIR(st.st_mode)) return Untrusted(path, "not a folder");
    }
    return fs::ErrnoError(err, "open", path);
  }
  if (created) {
    if (Status set = WritePosixSecurity(folder.fd(), FreshFolderSecurity(geteuid())); !set) {
      folder.Reset();
      unlinkat(dirfd, name, AT_REMOVEDIR);
      return set.error();
    }
  }
  if (Status checked = Check(folder.fd(), path); !checked) return checked.error();
  return folder;
}

}  // namespace vantora::platform
