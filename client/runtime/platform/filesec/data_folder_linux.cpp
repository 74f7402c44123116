#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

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

Error UserUntrusted(const std::filesystem::path& path, std::string_view why) {
  return Error::WithText(std::string(kUserFolderUntrusted),
                         path.string() + ": user folder is not trusted: " + std::string(why));
}

using UntrustedFn = Error (*)(const std::filesystem::path&, std::string_view);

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
Status CheckAncestors(int parent, const std::filesystem::path& path,
                      UntrustedFn untrusted = Untrusted) {
  FileHandle current(openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::filesystem::path shown = path.parent_path();
  for (;;) {
    if (!current.valid()) return fs::ErrnoError(errno, "open", shown);
    Result<PosixFileInfo> info = PosixInfo(current.fd());
    if (!info) return info.error();
    if (info->uid != 0 && info->uid != geteuid()) {
      return untrusted(path, shown.string() + " is owned by uid " + std::to_string(info->uid));
    }
    const bool shared_sticky = info->uid == 0 && (info->mode & S_ISVTX) != 0;
    if (!shared_sticky) {
      Result<PosixSecurity> security = ReadPosixSecurity(current.fd());
      if (!security) return security.error();
      if (WritableByOthers(security->access, info->uid)) {
        return untrusted(path, shown.string() + " is writable by others");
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

// Write for anyone but the owner in the folder's ACL, or in what its default ACL hands down.
std::optional<std::string_view> OpenToOtherWriters(int fd) {
  Result<PosixSecurity> security = ReadPosixSecurity(fd);
  if (!security) return "its access list cannot be read";
  if (WritableByOthers(security->access, security->uid)) return "writable by others";
  if (const std::optional<PosixAcl>& def = security->default_acl;
      def && WritableByOthers(*def, static_cast<uid_t>(-1))) {
    return "new files would be writable by others";
  }
  return std::nullopt;
}

// Makes one folder of the account's own in `parent`: owner-only whatever the parent's default
// ACL would hand down. Open, never through a link.
Result<FileHandle> MakeUserFolder(int parent, const std::string& name,
                                  const std::filesystem::path& shown) {
  if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fs::ErrnoError(errno, "create folder", shown, win::ExistsCode::kAlreadyExists);
  }
  FileHandle made(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) return fs::ErrnoError(errno, "open", shown);
  PosixSecurity security;
  security.uid = geteuid();
  security.gid = getegid();
  security.is_dir = true;
  security.access.user_obj = kPermRead | kPermWrite | kPermExecute;
  if (Status set = WritePosixSecurity(made.fd(), security); !set) return set.error();
  return made;
}

}  // namespace

Result<FileHandle> EnsureUserFolder(const std::filesystem::path& path, UserFolderAccess access) {
  const std::filesystem::path clean = path.lexically_normal();
  std::vector<std::string> names;
  for (const std::filesystem::path& part : clean.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return Error::Win(win::kErrorInvalidParameter, path.string() + ": \"..\"");
    names.push_back(part.string());
  }
  if (!clean.is_absolute() || names.empty()) {
    return Error::Win(win::kErrorInvalidParameter,
                      path.string() + ": a user folder needs an absolute path");
  }
  FileHandle parent;
  FileHandle current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return fs::ErrnoError(errno, "open", "/");
  std::filesystem::path shown = "/";
  bool made = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    shown /= names[i];
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last ? O_NOFOLLOW : 0);
    FileHandle next(openat(current.fd(), names[i].c_str(), flags));
    made = false;
    if (!next.valid() && errno == ENOENT) {
      Result<FileHandle> fresh = MakeUserFolder(current.fd(), names[i], shown);
      if (!fresh) return fresh.error();
      next = std::move(*fresh);
      made = true;
    }
    if (!next.valid()) {
      const int err = errno;
      struct stat st {};
      if (last && fstatat(current.fd(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return UserUntrusted(path, "it is a link (reparse point)");
        if (!S_ISDIR(st.st_mode)) return UserUntrusted(path, "not a folder");
      }
      return fs::ErrnoError(err, "open", shown);
    }
    parent = std::move(current);
    current = std::move(next);
  }

  Result<PosixFileInfo> info = PosixInfo(current.fd());
  if (!info) return info.error();
  if (info->uid != geteuid()) {
    return UserUntrusted(path, "owned by uid " + std::to_string(info->uid));
  }
  // The account's own folder is closed to what others may not have (with an ACL, this narrows
  // its mask, and so every named entry too).
  const mode_t taken = access == UserFolderAccess::kOwnerOnly ? 077 : 022;
  if (!made && (info->mode & taken) != 0 &&
      fchmod(current.fd(), info->mode & 07777 & ~taken) != 0) {
    return fs::ErrnoError(errno, "set the mode of", path);
  }
  if (std::optional<std::string_view> why = OpenToOtherWriters(current.fd())) {
    return UserUntrusted(path, *why);
  }
  if (Status above = CheckAncestors(parent.fd(), path, UserUntrusted); !above) {
    return above.error();
  }
  return current;
}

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
