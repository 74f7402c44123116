// Opens that never follow links: every component of the path is opened with O_NOFOLLOW from
// the previous one, and a symbolic link anywhere (the Linux stand-in for a reparse point) is
// refused. Also file identity (device, inode, birth time) and attributes through statx.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/filesec/file_handle.h"

namespace vantora::platform {

// A refused link (reparse point) fails with win::kErrorCantAccessFile, the code internal/fs
// gives ELOOP.

// True when `err` is a refused link.
bool IsReparseRefused(const Error& err);

// Opens `path` with `flags` (O_CLOEXEC and O_NOFOLLOW are always added; O_CREAT/O_EXCL and
// O_PATH work as usual) without following a link in any component. A relative path starts
// at the current folder; ".." components are refused (87). Errors carry Windows codes: 2, 3, 5,
// 80 (O_EXCL on an existing name), 1920 (a link).
Result<FileHandle> OpenNoFollow(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The folder holding `path`, opened (O_PATH) without following links, and the final name.
struct ParentAndName {
  FileHandle parent;
  std::string name;
};
Result<ParentAndName> OpenParentNoFollow(const std::filesystem::path& path);

// Windows file attributes reported for Linux files.
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;

// What identifies a file across opens and renames: device (volume serial), inode (file index)
// and birth time, so a reused inode number is a different file.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool has_btime = false;
  int64_t btime_sec = 0;
  uint32_t btime_nsec = 0;

  // "<dev>-<ino>-<btime sec><btime nsec, 9 digits>" (btime 0 when unknown).
  std::string Key() const;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileInfo {
  FileIdentity id;
  uint32_t attributes = 0;
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t size = 0;
  uint64_t links = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
};

// Information about an open file (any open, O_PATH included).
Result<FileInfo> Info(int fd);
// Information about the name itself: a final link is described, not followed (reparse
// attribute set); links in earlier components are refused.
Result<FileInfo> LinkInfo(const std::filesystem::path& path);
// True when `path` (not followed) names the file open in `fd`.
Result<bool> SameFile(int fd, const std::filesystem::path& path);

// The names in the open folder `dirfd` ("." and ".." left out), read through a descriptor of
// their own so `dirfd` stays as it is; `shown` names the folder in errors.
Result<std::vector<std::string>> ListFolder(int dirfd, const std::filesystem::path& shown);

// "/proc/self/fd/<fd>": names exactly the open file for calls that only take a path.
std::string FdPath(int fd);

}  // namespace vantora::platform
