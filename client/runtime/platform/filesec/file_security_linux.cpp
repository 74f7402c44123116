#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/posix_security_linux.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/filesec/sidecar_emulated.h"
#include "client/runtime/platform/identity/account_map_linux.h"

namespace vantora::platform {
namespace {

// The recorded descriptor when it still matches `posix`. The file's owner may record its own
// files, so a record it wrote is believed only when it names that owner: one claiming another
// owner (LocalSystem, say) would pass the file off as the service's.
std::optional<SecurityDescriptor> RecordedSecurity(const PosixFileInfo& info,
                                                   const PosixSecurity& posix) {
  std::optional<SidecarRecord> record = ReadSidecar(info.id, info.uid);
  if (!record || record->posix != posix.ToText()) return std::nullopt;
  Result<SecurityDescriptor> sd = ParseSddl(record->sddl);
  if (!sd) return std::nullopt;
  if (record->writer != 0) {
    Result<uid_t> owner = sd->owner ? OwnerUidForSid(*sd->owner) : Result<uid_t>(Error("no owner"));
    if (!owner || *owner != info.uid) return std::nullopt;
  }
  return *sd;
}

// Creates the entry `name` in the open folder `dirfd` (`shown` names it in errors), applies the
// descriptor and removes the entry on failure.
Result<FileHandle> CreateWithSecurityAt(int dirfd, const std::string& name, const std::string& shown,
                                        std::string_view sddl, bool folder, int flags) {
  Result<SecurityDescriptor> sd = ParseSddl(sddl);
  if (!sd) return sd.error();
  FileHandle handle;
  if (folder) {
    if (mkdirat(dirfd, name.c_str(), 0700) != 0) {
      return fs::ErrnoError(errno, "create folder", shown, win::ExistsCode::kAlreadyExists);
    }
    handle.Reset(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  } else {
    handle.Reset(
        openat(dirfd, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!handle.valid()) return fs::ErrnoError(errno, "create", shown);
  }
  Status applied =
      handle.valid() ? SetDacl(handle, *sd) : Status(fs::ErrnoError(errno, "open", shown));
  if (!applied) {
    handle.Reset();
    unlinkat(dirfd, name.c_str(), folder ? AT_REMOVEDIR : 0);
    return applied.error();
  }
  return handle;
}

Result<FileHandle> CreateWithSecurity(const std::filesystem::path& path, std::string_view sddl,
                                      bool folder, int flags) {
  Result<ParentAndName> parent = OpenParentNoFollow(path);
  if (!parent) return parent.error();
  return CreateWithSecurityAt(parent->parent.fd(), parent->name, path.string(), sddl, folder,
                              flags);
}

}  // namespace

Result<SecurityDescriptor> ReadSecurity(HandleRef file) {
  const int fd = file.fd();
  Result<PosixFileInfo> info = PosixInfo(fd);
  if (!info) return info.error();
  Result<PosixSecurity> posix = ReadPosixSecurity(fd);
  if (!posix) return posix.error();
  if (std::optional<SecurityDescriptor> recorded = RecordedSecurity(*info, *posix)) {
    return *recorded;
  }
  return DescribePosix(*posix);
}

Result<SecurityDescriptor> ReadSecurity(const std::filesystem::path& path) {
  Result<FileHandle> handle = OpenNoFollowFlags(path, O_PATH);
  if (!handle) return handle.error();
  return ReadSecurity(*handle);
}

Status SetDacl(HandleRef file, const SecurityDescriptor& sd) {
  const int fd = file.fd();
  Result<PosixFileInfo> info = PosixInfo(fd);
  if (!info) return info.error();
  // The full descriptor: owner and group stay when not given.
  SecurityDescriptor full = sd;
  if (!full.owner || !full.group) {
    Result<SecurityDescriptor> current = ReadSecurity(file);
    if (!current) return current.error();
    if (!full.owner) full.owner = current->owner;
    if (!full.group) full.group = current->group;
  }
  Result<PosixSecurity> wanted = ProjectToPosix(full, *info);
  if (!wanted) return wanted.error();
  if (Status s = WritePosixSecurity(fd, *wanted); !s) return s;
  Result<PosixSecurity> actual = ReadPosixSecurity(fd);
  if (!actual) return actual.error();
  const std::string text = FormatSddl(full);
  if (FormatSddl(DescribePosix(*actual)) == text) return RemoveSidecar(info->id);
  return WriteSidecar(info->id, actual->uid, SidecarRecord{text, actual->ToText()});
}

Status SetDacl(HandleRef file, std::string_view sddl) {
  Result<SecurityDescriptor> sd = ParseSddl(sddl);
  if (!sd) return sd.error();
  return SetDacl(file, *sd);
}

Status SetDacl(const std::filesystem::path& path, std::string_view sddl) {
  Result<SecurityDescriptor> sd = ParseSddl(sddl);
  if (!sd) return sd.error();
  Result<FileHandle> handle = OpenNoFollowFlags(path, O_PATH);
  if (!handle) return handle.error();
  return SetDacl(*handle, *sd);
}

Result<FileHandle> CreateDirectoryWithSecurity(const std::filesystem::path& path,
                                               std::string_view sddl) {
  return CreateWithSecurity(path, sddl, true, 0);
}

Result<FileHandle> CreateNewWithSecurity(const std::filesystem::path& path, std::string_view sddl,
                                         FileAccess access) {
  return CreateWithSecurity(path, sddl, false, OpenFlags(OpenOptions{.access = access}));
}

Result<FileHandle> CreateNewWithSecurityInFolder(HandleRef folder, std::string_view name,
                                                 std::string_view sddl, FileAccess access) {
  Result<std::string> shown = ShownInFolder(folder, name, "create");
  if (!shown) return shown.error();
  return CreateWithSecurityAt(folder.fd(), std::string(name), *shown, sddl, false,
                              OpenFlags(OpenOptions{.access = access}));
}

Status ForgetSecurity(const FileIdentity& id) { return RemoveSidecar(id); }

}  // namespace vantora::platform
