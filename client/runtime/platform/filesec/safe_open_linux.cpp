/*
 * Opens, describes, lists and removes files on Linux by looking up one name at a time below an
 * open folder descriptor, so an open that meets a symbolic link is refused instead of led
 * elsewhere. Path-based calls split the path with Components, walk to the parent with WalkToParent
 * and then act on the last name. Folder-based calls vet their single name with ShownInFolder and
 * act directly below the descriptor they were given. File information comes from StatxAt as a
 * POSIX record, which the portable calls cut down to FileInfo. Nothing is kept between calls, and
 * errno is read or saved before another system call can overwrite it.
 */
#include "client/runtime/platform/filesec/safe_open_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/win_codes.h"

namespace vantora::platform {

// A handle goes between the file operation table and the ports unchanged.
static_assert(std::is_same_v<FileHandle::Native, fs::NativeHandle>);

namespace {

// Must keep using the code that IsReparseRefused tests for, since callers recognise a refused link
// by that code and not by the text.
Error LinkRefused(const std::filesystem::path& path, std::string_view component) {
  return Error::Win(win::kErrorCantAccessFile, "open " + path.string() + ": \"" +
                                                   std::string(component) +
                                                   "\" is a link (reparse point), refused");
}

// Splits into components; empty and "." components vanish, ".." is refused.
Result<std::vector<std::string>> Components(const std::filesystem::path& path) {
  // "/a//./b/" gives {"a", "b"}: a trailing slash leaves no trace. "/", "." and an empty path all
  // give an empty list, so callers that need to tell them apart must look at the path itself.
  std::vector<std::string> parts;
  const std::string& text = path.native();
  size_t start = 0;
  // `<=` lets a path ending in a slash run one last round with an empty part; after the final part
  // `start` is size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(start, slash - start);
    if (part == "..") {
      return Error::Win(win::kErrorInvalidParameter, "open " + text + ": \"..\" is not allowed");
    }
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

// Called after an open has already failed, to choose the error to report. If the lookup itself
// fails the answer is false and the caller reports its original error.
bool IsLinkAt(int dirfd, const std::string& name) {
  struct stat st {};
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the starting folder and walks every component but the last.
Result<FileHandle> WalkToParent(const std::filesystem::path& path,
                                const std::vector<std::string>& parts, size_t count) {
  // O_PATH needs only search permission on the folders along the way, not read permission, and the
  // descriptor still serves as the base for openat.
  FileHandle dir(open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fs::ErrnoError(errno, "open", path);
  for (size_t i = 0; i < count; ++i) {
    int fd = openat(dir.fd(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Saved first, because the fstatat in IsLinkAt may overwrite errno.
      int err = errno;
      // With O_DIRECTORY and O_NOFOLLOW a link can fail with ENOTDIR, the same as a plain file in
      // the middle of the path, so the errno alone does not tell the two apart.
      if ((err == ENOTDIR || err == ELOOP) && IsLinkAt(dir.fd(), parts[i])) {
        return LinkRefused(path, parts[i]);
      }
      // A missing folder on the way is "path not found", as on Windows.
      if (err == ENOENT)
        return Error::Win(win::kErrorPathNotFound,
                          "open " + path.string() + ": folder \"" + parts[i] + "\" does not exist");
      return fs::ErrnoError(err, "open", path);
    }
    // Replaced only after the openat relative to the old folder has succeeded; the next component
    // is looked up from here.
    dir.Reset(fd);
  }
  return dir;
}

}  // namespace

bool IsReparseRefused(const Error& err) { return err.HasWinCode(win::kErrorCantAccessFile); }

// Resolves through this process's own descriptor table, so the text is meaningful only in this
// process and only while `fd` stays open.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::filesystem::path HandlePath(HandleRef handle) { return FdPath(handle.fd()); }

Result<std::vector<std::string>> ListFolder(int dirfd, const std::filesystem::path& shown) {
  // Opening "." creates a separate open file description with its own read position. It also makes
  // listing possible when `dirfd` is an O_PATH descriptor, which cannot be read itself.
  const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    // fdopendir takes over `fd` only on success, so after its failure the descriptor is still ours
    // to close. On success closedir below closes it.
    if (fd >= 0) close(fd);
    return fs::ErrnoError(err, "list", shown);
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

// Access picks the base flags and the other options are OR-ed in: kWrite with kCreateNew gives
// O_WRONLY | O_CREAT | O_EXCL. O_NOFOLLOW and O_CLOEXEC are not included; the callers here add
// them at the open.
int OpenFlags(const OpenOptions& options) {
  int flags = 0;
  switch (options.access) {
    case FileAccess::kNone:
      flags = O_PATH;
      break;
    case FileAccess::kRead:
      flags = O_RDONLY;
      break;
    case FileAccess::kWrite:
      flags = O_WRONLY;
      break;
    case FileAccess::kReadWrite:
      flags = O_RDWR;
      break;
    case FileAccess::kAppend:
      flags = O_WRONLY | O_APPEND;
      break;
  }
  switch (options.create) {
    case FileCreate::kOpenExisting:
      break;
    case FileCreate::kOpenOrCreate:
      flags |= O_CREAT;
      break;
    case FileCreate::kCreateNew:
      // O_EXCL makes the existence check and the creation one atomic step; a link under the name
      // counts as existing.
      flags |= O_CREAT | O_EXCL;
      break;
    case FileCreate::kCreateOrTruncate:
      flags |= O_CREAT | O_TRUNC;
      break;
  }
  if (options.folder) flags |= O_DIRECTORY;
  // Without O_NONBLOCK, opening a FIFO for reading would wait until some process opened it for
  // writing.
  if (options.never_block) flags |= O_NONBLOCK;
  return flags;
}

Result<FileHandle> OpenNoFollow(const std::filesystem::path& path, const OpenOptions& options) {
  // The umask can only take bits away from 0600, so a new file never starts with group or other
  // access.
  return OpenNoFollowFlags(path, OpenFlags(options), 0600);
}

Result<FileHandle> OpenNoFollowFlags(const std::filesystem::path& path, int flags, mode_t mode) {
  Result<std::vector<std::string>> parts = Components(path);
  if (!parts) return parts.error();
  // For the root, O_CREAT and O_EXCL are masked out below, because open(2) refuses O_CREAT on an
  // existing folder with EISDIR.
  if (parts->empty()) {
    if (!path.is_absolute()) return Error::Win(win::kErrorInvalidParameter, "open: empty path");
    // The root folder itself.
    FileHandle root(open("/", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC));
    if (!root.valid()) return fs::ErrnoError(errno, "open", path);
    return root;
  }
  // The list is not empty here, so size() - 1 cannot wrap. For "/a/b/f" the walk opens "/", "a"
  // and "b", leaving "f" for the openat below.
  Result<FileHandle> parent = WalkToParent(path, *parts, parts->size() - 1);
  if (!parent) return parent.error();
  const std::string& leaf = parts->back();
  // O_NOFOLLOW guards only the last component of what openat is given. It is enough here because
  // `leaf` is a single component and the walk has already covered the earlier ones.
  int fd = openat(parent->fd(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    // ENOTDIR can also mean that a folder was asked for and a plain file was found; that case
    // falls through to the ordinary error.
    if ((err == ELOOP || err == ENOTDIR) && IsLinkAt(parent->fd(), leaf)) {
      return LinkRefused(path, leaf);
    }
    return fs::ErrnoError(err, "open", path);
  }
  FileHandle handle(fd);
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing: refuse it here.
  if (flags & O_PATH) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return fs::ErrnoError(errno, "stat", path);
    if (S_ISLNK(st.st_mode)) return LinkRefused(path, leaf);
  }
  return handle;
}

// The final name is not looked up: it may be missing or be a link, and the caller must deal with
// that. "/a/b/f" gives an open "b" and the name "f".
Result<ParentAndName> OpenParentNoFollow(const std::filesystem::path& path) {
  Result<std::vector<std::string>> parts = Components(path);
  if (!parts) return parts.error();
  if (parts->empty()) return Error::Win(win::kErrorInvalidParameter, "open: no final name in path");
  Result<FileHandle> parent = WalkToParent(path, *parts, parts->size() - 1);
  if (!parent) return parent.error();
  return ParentAndName{std::move(*parent), parts->back()};
}

std::string FileIdentity::Key() const {
  char buf[96];
  // The nanoseconds are padded to nine digits so seconds and nanoseconds join unambiguously:
  // 1700000000 s and 5 ns end the key in "1700000000000000005". An unknown birth time gives ten
  // zeros.
  std::snprintf(buf, sizeof buf, "%llu-%llu-%lld%09u", static_cast<unsigned long long>(dev),
                static_cast<unsigned long long>(ino),
                static_cast<long long>(has_btime ? btime_sec : 0), has_btime ? btime_nsec : 0u);
  return buf;
}

namespace {

// Serves both names and descriptors: an empty `name` with AT_EMPTY_PATH in `flags` describes
// `dirfd` itself. `what` appears only in the error.
Result<PosixFileInfo> StatxAt(int dirfd, const char* name, int flags, const std::string& what,
                              bool follow_link = false) {
  struct statx sx {};
  if (statx(dirfd, name, flags | (follow_link ? 0 : AT_SYMLINK_NOFOLLOW) | AT_STATX_SYNC_AS_STAT,
            STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return fs::ErrnoError(errno, "stat", what);
  }
  PosixFileInfo info;
  // Major and minor numbers get 32 bits each, so different pairs cannot collide: 8:1 becomes
  // 0x800000001.
  info.id.dev = (uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
  info.id.ino = sx.stx_ino;
  // Not every file system records a birth time; the returned mask tells whether the field was
  // filled in.
  if (sx.stx_mask & STATX_BTIME) {
    info.id.has_btime = true;
    info.id.btime_sec = sx.stx_btime.tv_sec;
    info.id.btime_nsec = sx.stx_btime.tv_nsec;
  }
  info.mode = sx.stx_mode;
  info.uid = sx.stx_uid;
  info.gid = sx.stx_gid;
  info.owned_by_caller = sx.stx_uid == geteuid();
  // 077 covers the group and other bits: 0640 leaves 040 and counts as open, 0600 leaves 0 and
  // does not.
  info.open_to_others = (sx.stx_mode & 077) != 0;
  info.size = sx.stx_size;
  info.links = sx.stx_nlink;
  info.mtime_sec = sx.stx_mtime.tv_sec;
  info.mtime_nsec = sx.stx_mtime.tv_nsec;
  // A link to a folder gets only the reparse attribute, not the directory one, since its mode
  // describes the link.
  if (S_ISLNK(info.mode)) {
    info.attributes = kFileAttributeReparsePoint;
    info.type = FileType::kLink;
  } else if (S_ISDIR(info.mode)) {
    info.attributes = kFileAttributeDirectory;
    info.type = FileType::kFolder;
  } else {
    info.attributes = kFileAttributeNormal;
    info.type = S_ISREG(info.mode) ? FileType::kRegular : FileType::kOther;
  }
  return info;
}

}  // namespace

Result<PosixFileInfo> PosixInfo(int fd) { return StatxAt(fd, "", AT_EMPTY_PATH, FdPath(fd)); }

Result<FileInfo> Info(HandleRef file) {
  Result<PosixFileInfo> info = PosixInfo(file.fd());
  if (!info) return info.error();
  // Copies just the FileInfo part; the POSIX mode, uid and gid are dropped.
  return static_cast<const FileInfo&>(*info);
}

Result<FileInfo> LinkInfo(const std::filesystem::path& path) {
  Result<PosixFileInfo> info = PosixLinkInfo(path);
  if (!info) return info.error();
  return static_cast<const FileInfo&>(*info);
}

Result<std::string> ShownInFolder(HandleRef folder, std::string_view name, std::string_view op) {
  std::string shown = FdPath(folder.fd()) + "/" + std::string(name);
  // This check must come before the name reaches an *at call: an absolute name would ignore the
  // folder descriptor, and links in the earlier components of a name with slashes would be
  // followed.
  if (!fs::IsPlainName(name)) {
    return Error::Win(win::kErrorInvalidParameter,
                      std::string(op) + " " + shown + ": not a plain name");
  }
  return shown;
}

Result<FileInfo> InfoInFolder(HandleRef folder, std::string_view name, bool follow_link) {
  // A string_view need not end in a NUL, which the system call requires, hence the copy.
  const std::string leaf(name);
  Result<std::string> named = ShownInFolder(folder, name, "stat");
  if (!named) return named.error();
  const std::string& shown = *named;
  // With `follow_link` the target is described, wherever it lies, and a link whose target is
  // missing fails like a missing name.
  Result<PosixFileInfo> info = StatxAt(folder.fd(), leaf.c_str(), 0, shown, follow_link);
  if (!info) return info.error();
  return static_cast<const FileInfo&>(*info);
}

Result<std::vector<std::string>> ListInFolder(HandleRef folder) {
  return ListFolder(folder.fd(), FdPath(folder.fd()));
}

// The same last step as OpenNoFollowFlags, without a walk: the caller's descriptor stands in for
// the parent.
Result<FileHandle> OpenInFolder(HandleRef folder, std::string_view name,
                                const OpenOptions& options) {
  const std::string leaf(name);
  Result<std::string> named = ShownInFolder(folder, name, "open");
  if (!named) return named.error();
  const std::string& shown = *named;
  FileHandle handle(
      openat(folder.fd(), leaf.c_str(), OpenFlags(options) | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!handle.valid()) {
    const int err = errno;
    if ((err == ELOOP || err == ENOTDIR) && IsLinkAt(folder.fd(), leaf))
      return LinkRefused(shown, leaf);
    return fs::ErrnoError(err, "open", shown);
  }
  // An identity-only open of a link opens the link itself: refuse it as the other opens do.
  if (options.access == FileAccess::kNone) {
    struct stat st {};
    if (fstat(handle.fd(), &st) != 0) return fs::ErrnoError(errno, "stat", shown);
    if (S_ISLNK(st.st_mode)) return LinkRefused(shown, leaf);
  }
  return handle;
}

// Works down from "/", opening each folder and creating it only when the open reports it missing.
// Folders that exist keep their mode, and those already made stay when a later step fails.
Result<FileHandle> MakeFoldersNoFollow(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    return Error::Win(win::kErrorInvalidParameter, "open " + path.string() + ": not absolute");
  }
  Result<std::vector<std::string>> parts = Components(path);
  if (!parts) return parts.error();
  FileHandle dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fs::ErrnoError(errno, "open", path);
  for (const std::string& part : *parts) {
    int fd = openat(dir.fd(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means someone else created the name after the open above, which is fine: the reopen
      // below decides whether it is usable.
      if (mkdirat(dir.fd(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        return fs::ErrnoError(errno, "mkdir", path);
      }
      // Uses the same flags as the first try, so a link or plain file that took the name in the
      // meantime is still refused.
      fd = openat(dir.fd(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // Handles a failure of the first open as well as of the reopen after mkdirat.
    if (fd < 0) {
      const int err = errno;
      if ((err == ENOTDIR || err == ELOOP) && IsLinkAt(dir.fd(), part)) {
        return LinkRefused(path, part);
      }
      if (err == ENOTDIR) {
        return Error::Win(win::kErrorDirectory,
                          "open " + path.string() + ": \"" + part + "\" is not a folder");
      }
      return fs::ErrnoError(err, "open", path);
    }
    dir.Reset(fd);
  }
  return dir;
}

Status RemoveFileInFolder(HandleRef folder, std::string_view name) {
  const std::string leaf(name);
  Result<std::string> named = ShownInFolder(folder, name, "remove");
  if (!named) return named.error();
  const std::string& shown = *named;
  struct stat st {};
  // The type is looked up first because unlinkat would remove a link as readily as a file, while
  // this call has to refuse it.
  if (fstatat(folder.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OkStatus();
    return fs::ErrnoError(errno, "stat", shown);
  }
  if (S_ISLNK(st.st_mode)) return LinkRefused(shown, leaf);
  if (S_ISDIR(st.st_mode)) {
    return Error::Win(win::kErrorAccessDenied, "remove " + shown + ": a folder");
  }
  // ENOENT here means the file went away after the lookup, which is the result the caller wanted.
  if (unlinkat(folder.fd(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
    return fs::ErrnoError(errno, "remove", shown);
  }
  return OkStatus();
}

namespace {

// Empties the open folder `dirfd` (`shown` names it in errors). unlinkat without AT_REMOVEDIR
// removes any entry that is not a folder, a link included, and never looks through it; a
// folder (EISDIR) is opened below this one without following a link and emptied in turn.
Status EmptyFolderAt(int dirfd, const std::string& shown) {
  // All names are collected before anything is removed, so deleting cannot disturb the reading. An
  // entry added later is not seen and makes the caller's AT_REMOVEDIR fail as not empty.
  Result<std::vector<std::string>> names = ListFolder(dirfd, shown);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string entry = shown + "/" + name;
    if (unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) return fs::ErrnoError(errno, "remove", entry);
    // If the folder was swapped for a link after the unlinkat above, O_NOFOLLOW makes this open
    // fail instead of emptying the link's target.
    FileHandle sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return fs::ErrnoError(errno, "open", entry);
    // The first failure ends the whole removal; entries already deleted stay deleted. One
    // descriptor stays open for each level of nesting during the recursion.
    if (Status emptied = EmptyFolderAt(sub.fd(), entry); !emptied) return emptied;
    sub.Reset();
    if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fs::ErrnoError(errno, "remove", entry);
    }
  }
  return OkStatus();
}

}  // namespace

Status RemoveEmptyFolderInFolder(HandleRef folder, std::string_view name) {
  const std::string leaf(name);
  Result<std::string> named = ShownInFolder(folder, name, "remove");
  if (!named) return named.error();
  const std::string& shown = *named;
  // The kernel checks for emptiness and removes in one step, so no listing is needed beforehand.
  // The reason for a refusal is worked out only afterwards.
  if (unlinkat(folder.fd(), leaf.c_str(), AT_REMOVEDIR) == 0) return OkStatus();
  const int err = errno;
  if (err == ENOENT) return OkStatus();
  if (err == ENOTDIR && IsLinkAt(folder.fd(), leaf)) return LinkRefused(shown, leaf);
  if (err == ENOTDIR) return Error::Win(win::kErrorDirectory, "remove " + shown + ": not a folder");
  // POSIX allows either errno for a folder that still has entries.
  if (err == ENOTEMPTY || err == EEXIST) {
    return Error::Win(win::kErrorDirNotEmpty, "remove " + shown + ": not empty");
  }
  return fs::ErrnoError(err, "remove", shown);
}

Status RemoveFolderTreeInFolder(HandleRef folder, std::string_view name) {
  const std::string leaf(name);
  Result<std::string> named = ShownInFolder(folder, name, "remove");
  if (!named) return named.error();
  const std::string& shown = *named;
  FileHandle tree(
      openat(folder.fd(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree.valid()) {
    const int err = errno;
    if (err == ENOENT) return OkStatus();
    if ((err == ELOOP || err == ENOTDIR) && IsLinkAt(folder.fd(), leaf)) {
      return LinkRefused(shown, leaf);
    }
    if (err == ENOTDIR) {
      return Error::Win(win::kErrorDirectory, "remove " + shown + ": not a folder");
    }
    return fs::ErrnoError(err, "open", shown);
  }
  // The contents go first, through the open handle, because AT_REMOVEDIR takes only an empty
  // folder.
  if (Status emptied = EmptyFolderAt(tree.fd(), shown); !emptied) return emptied;
  tree.Reset();
  // This goes by name again, but AT_REMOVEDIR neither follows nor removes a link and refuses a
  // folder with entries.
  if (unlinkat(folder.fd(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fs::ErrnoError(errno, "remove", shown);
  }
  return OkStatus();
}

Result<PosixFileInfo> PosixLinkInfo(const std::filesystem::path& path) {
  Result<std::vector<std::string>> parts = Components(path);
  if (!parts) return parts.error();
  if (parts->empty()) return StatxAt(AT_FDCWD, "/", 0, path.string());
  Result<ParentAndName> parent = OpenParentNoFollow(path);
  if (!parent) return parent.error();
  // No AT_EMPTY_PATH and no following: for "/a/l" with `l` a link, "a" is opened and `l` itself is
  // described.
  return StatxAt(parent->parent.fd(), parent->name.c_str(), 0, path.string());
}

// Compares device, inode and birth time, so another hard link to the open file counts as the same
// file, while a symbolic link to it does not, having an inode of its own.
Result<bool> SameFile(HandleRef file, const std::filesystem::path& path) {
  Result<FileInfo> open_info = Info(file);
  if (!open_info) return open_info.error();
  Result<FileInfo> name_info = LinkInfo(path);
  if (!name_info) {
    // A missing name cannot be the open file, so that is an answer; other failures, such as a link
    // earlier in the path, leave the question open and are passed on.
    if (fs::IsNotFound(name_info.error())) return false;
    return name_info.error();
  }
  return open_info->id == name_info->id;
}

}  // namespace vantora::platform
