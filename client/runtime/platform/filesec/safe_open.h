// Opens that never follow links: every component of the path is opened from the previous one
// without following it, and a link anywhere (a reparse point on Windows) is refused. Also file
// identity (volume, file index, birth time) and attributes of open files and of names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::platform {

// A refused link (reparse point) fails with win::kErrorCantAccessFile, the code internal/fs
// gives ELOOP.

// True when `err` is a refused link.
bool IsReparseRefused(const Error& err);

enum class FileAccess : uint8_t {
  kNone,  // identity, attributes and security only: no data access
  kRead,
  kWrite,
  kReadWrite,
  kAppend,  // writes always land at the end of the file
};

enum class FileCreate : uint8_t {
  kOpenExisting,      // 2 when the name does not exist
  kOpenOrCreate,      // a missing file is created
  kCreateNew,         // 80 when the name exists
  kCreateOrTruncate,  // an existing file is emptied
};

struct OpenOptions {
  FileAccess access = FileAccess::kRead;
  FileCreate create = FileCreate::kOpenExisting;
  // The name must be a folder.
  bool folder = false;
  // A pipe or device planted under the name cannot make the open, or reads, wait.
  bool never_block = false;
};

// Opens `path` without following a link in any component. A new file is private to the
// caller's account (owner read and write only). A relative path starts at the current folder;
// ".." components are refused (87). Errors carry Windows codes: 2, 3, 5, 80 (kCreateNew on an
// existing name), 1920 (a link).
Result<FileHandle> OpenNoFollow(const std::filesystem::path& path, const OpenOptions& options);

// Opens one plain name inside the open folder `folder`, never following a link under it.
Result<FileHandle> OpenInFolder(HandleRef folder, std::string_view name,
                                const OpenOptions& options);

// Opens the folder `path` (absolute) component by component from the root without following a
// link, making each missing folder on the way (owner-only) as the account the calling thread
// acts as, so the folders are that account's and each step is checked with its rights. A link
// anywhere is refused (a refused link, see IsReparseRefused); a component that is no folder, 267.
Result<FileHandle> MakeFoldersNoFollow(const std::filesystem::path& path);

// Removes the file `name` inside the open folder `folder`; nothing when the name does not exist.
// A link under that name is refused and left in place (a refused link); a folder, 5.
Status RemoveFileInFolder(HandleRef folder, std::string_view name);

// Removes the folder `name` inside the open folder `folder` when it is empty; nothing when the
// name does not exist. A folder that is not empty stays (145); a link under that name is refused
// and left in place (a refused link); a name that is no folder, 267.
Status RemoveEmptyFolderInFolder(HandleRef folder, std::string_view name);

// Removes the folder `name` inside the open folder `folder` with everything in it, working from
// handles alone: an entry that is a link is removed as the link, never followed, so nothing
// outside the folder is touched. Nothing when the name does not exist. A link under `name`
// itself is refused and left in place (a refused link); a name that is no folder, 267.
Status RemoveFolderTreeInFolder(HandleRef folder, std::string_view name);

// The folder holding `path`, opened for identity only without following links, and the final
// name.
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

enum class FileType : uint8_t { kRegular, kFolder, kLink, kOther };

struct FileInfo {
  FileIdentity id;
  uint32_t attributes = 0;
  FileType type = FileType::kOther;
  // The owner is the calling process's account.
  bool owned_by_caller = false;
  // Someone besides the owner has some access (Linux: a group or other permission bit).
  bool open_to_others = false;
  uint64_t size = 0;
  uint64_t links = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
};

// Information about an open file (any open, identity-only opens included).
Result<FileInfo> Info(HandleRef file);
// Information about the name itself: a final link is described, not followed (reparse
// attribute set); links in earlier components are refused.
Result<FileInfo> LinkInfo(const std::filesystem::path& path);
// Information about one plain name inside the open folder `folder`: a final link is described
// unless `follow_link`.
Result<FileInfo> InfoInFolder(HandleRef folder, std::string_view name, bool follow_link = false);

// The names in the open folder `folder` ("." and ".." left out), in no particular order.
Result<std::vector<std::string>> ListInFolder(HandleRef folder);

// True when `path` (not followed) names the file open in `file`.
Result<bool> SameFile(HandleRef file, const std::filesystem::path& path);

// A path that names exactly the open file or folder, for calls that only take a path (Linux:
// /proc/self/fd/<n>, which stays with the open whatever happens to its names).
std::filesystem::path HandlePath(HandleRef handle);

}  // namespace vantora::platform
