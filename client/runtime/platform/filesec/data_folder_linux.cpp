#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/filesec/data_folder.h"
#include "client/runtime/platform/filesec/posix_security_linux.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"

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

// Write granted through an ACL to anyone but `owner`: the group, others, or a named user or
// group (each limited by the mask).
bool WritableByOthers(const PosixAcl& acl, uid_t owner) {
  const uint8_t mask = acl.mask.value_or(kPermRead | kPermWrite | kPermExecute);
  bool writable = ((acl.group_obj & mask) | acl.other) & kPermWrite;
  for (const auto& [uid, perms] : acl.users) {
    if (uid != owner) writable |= (perms & mask & kPermWrite) != 0;
  }
  for (const auto& [gid, perms] : acl.groups) writable |= (perms & mask & kPermWrite) != 0;
  return writable;
}

// Every folder above the data folder, from its parent up to the root: each must be owned by
// root (or by this process's account) and writable by nobody else, or another account could
// move the data folder away or put its own in its place. A sticky folder owned by root (/tmp)
// passes even when everyone may write to it: there only a name's owner, its folder's owner or
// root can rename or remove it, which is the standard rule for shared folders.
Status CheckAncestors(int parent, const std::filesystem::path& path) {
  FileHandle current(openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::filesystem::path shown = path.parent_path();
  for (;;) {
    if (!current.valid()) return fs::ErrnoError(errno, "open", shown);
    Result<PosixFileInfo> info = PosixInfo(current.fd());
    if (!info) return info.error();
    if (info->uid != 0 && info->uid != geteuid()) {
      return Untrusted(path, shown.string() + " is owned by uid " + std::to_string(info->uid));
    }
    const bool shared_sticky = info->uid == 0 && (info->mode & S_ISVTX) != 0;
    if (!shared_sticky) {
      Result<PosixSecurity> security = ReadPosixSecurity(current.fd());
      if (!security) return security.error();
      if (WritableByOthers(security->access, info->uid)) {
        return Untrusted(path, shown.string() + " is writable by others");
      }
    }
    FileHandle up(openat(current.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return fs::ErrnoError(errno, "open", shown.parent_path());
    Result<PosixFileInfo> up_info = PosixInfo(up.fd());
    if (!up_info) return up_info.error();
    // The root folder is its own parent.
    if (up_info->id.dev == info->id.dev && up_info->id.ino == info->id.ino) return OkStatus();
    current = std::move(up);
    shown = shown.has_relative_path() ? shown.parent_path() : shown;
  }
}

Status Check(int fd, const std::filesystem::path& path) {
  Result<PosixFileInfo> info = PosixInfo(fd);
  if (!info) return info.error();
  if (!S_ISDIR(info->mode)) return Untrusted(path, "not a folder");
  if (info->uid != 0 && info->uid != geteuid()) {
    return Untrusted(path, "owned by uid " + std::to_string(info->uid));
  }
  if (info->mode & (S_IWGRP | S_IWOTH)) return Untrusted(path, "writable by group or others");
  Result<PosixSecurity> security = ReadPosixSecurity(fd);
  if (!security) return security.error();
  // A named user in the default ACL is someone else even when it names the owner: the files it
  // hands down may be owned by another account.
  if (const std::optional<PosixAcl>& def = security->default_acl;
      def && WritableByOthers(*def, static_cast<uid_t>(-1))) {
    return Untrusted(path, "new files would be writable by others");
  }
  return OkStatus();
}

}  // namespace

Result<FileHandle> EnsureServiceDataFolder(const std::filesystem::path& path) {
  Result<ParentAndName> parent = OpenParentNoFollow(path);
  if (!parent) return parent.error();
  const int dirfd = parent->parent.fd();
  const char* name = parent->name.c_str();
  if (Status above = CheckAncestors(dirfd, path); !above) return above.error();
  const bool created = mkdirat(dirfd, name, 0700) == 0;
  if (!created && errno != EEXIST) {
    return fs::ErrnoError(errno, "create folder", path, win::ExistsCode::kAlreadyExists);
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
