// The Linux side of the no-follow opens, for the platform's own Linux files: opens with open(2)
// flags, POSIX owner and mode bits of open files, folder listing by descriptor.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/platform/filesec/safe_open.h"

namespace vantora::platform {

// OpenNoFollow with open(2) `flags` (O_CLOEXEC and O_NOFOLLOW are always added; O_CREAT/O_EXCL
// and O_PATH work as usual) and the `mode` of a new file.
Result<FileHandle> OpenNoFollowFlags(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The open(2) flags and mode OpenNoFollow uses for `options`.
int OpenFlags(const OpenOptions& options);

struct PosixFileInfo : FileInfo {
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
};

// Information about an open descriptor (any open, O_PATH included), and about a name (a final
// link is described, not followed; links in earlier components are refused).
Result<PosixFileInfo> PosixInfo(int fd);
Result<PosixFileInfo> PosixLinkInfo(const std::filesystem::path& path);

// The names in the open folder `dirfd` ("." and ".." left out), read through a descriptor of
// their own so `dirfd` stays as it is; `shown` names the folder in errors.
Result<std::vector<std::string>> ListFolder(int dirfd, const std::filesystem::path& shown);

// How the name `name` inside the open folder `folder` is shown in errors of `op`; 87 when `name`
// is not one plain name (fs::IsPlainName).
Result<std::string> ShownInFolder(HandleRef folder, std::string_view name, std::string_view op);

// "/proc/self/fd/<fd>": names exactly the open file for calls that only take a path.
std::string FdPath(int fd);

}  // namespace vantora::platform
