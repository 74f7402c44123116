/*
 * Keeps registry keys as folders and values as files, and finds, opens, creates, reads and removes
 * them relative to open descriptors. Names are percent-encoded on the way to disk and decoded when
 * a folder is listed; lookups compare case-folded forms. OpenFolder walks from the hive down, each
 * opened folder serving as the parent for the next step. Reading a value takes two calls in order:
 * OpenValueIn consumes the four-byte type header, and ReadOpenedValue continues from that file
 * position. The `shown` paths travel along to describe the place in errors.
 */
#include "client/runtime/platform/registry/reg_store_emulated.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::platform::reg_store {
namespace {

// Escapes are a percent sign and two upper-case digits: "a/b%" becomes "a%2Fb%25". Bytes above
// 0x7f pass unchanged, so UTF-8 names stay readable on disk.
std::string Encode(std::string_view name, bool escape_leading) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Where plain char is signed, a byte such as 0xc3 would be negative, count as a control byte
    // below 0x20 and index kHex out of range.
    const auto b = static_cast<unsigned char>(name[i]);
    bool escape = b == '%' || b == '/' || b < 0x20 || b == 0x7f;
    // Only the first byte matters here. It also keeps a key named ".." from meaning the parent
    // folder: it is stored as "%2E.".
    if (i == 0 && escape_leading && (b == '.' || b == '@')) escape = true;
    if (escape) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

// Undoes Encode and takes hex digits in either case. A cut-off or non-hex escape gives nullopt,
// and FoldedNames then leaves that file out of its result.
std::optional<std::string> Decode(std::string_view file) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(file.size());
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '%') {
      out.push_back(file[i]);
      continue;
    }
    // Both digits must lie inside the name: in "a%2" the percent sign is at 1 and 1 + 2 reaches
    // the size 3, so the name is refused.
    if (i + 2 >= file.size()) return std::nullopt;
    int hi = hex(file[i + 1]);
    int lo = hex(file[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

// O_NOFOLLOW makes a link in the last position fail to open, and O_DIRECTORY refuses plain files;
// O_CLOEXEC keeps the descriptor out of programs started by exec.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Looks at the entry itself, so a link is neither kind. An entry that vanished or cannot be
// examined counts as not matching, not as an error.
bool IsKind(int dirfd, const std::string& file, Kind kind) {
  struct stat st;
  if (::fstatat(dirfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return kind == Kind::kKey ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// Opens the value file `file` in the open key folder: never a link, never anything that is not
// a regular file (a FIFO would stall the reader).
Result<FileHandle> OpenValueFile(int dirfd, const std::string& file, const path& shown) {
  FileHandle value(::openat(dirfd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!value.valid()) return fs::ErrnoError(errno, "open registry value", shown);
  struct stat st;
  // Checks the opened descriptor, not the name, so the file examined is the one that will be read
  // even if the name is replaced in between.
  if (::fstat(value.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error::Win(win::kErrorRegistryCorrupt, "damaged registry value file " + shown.native());
  }
  return value;
}

// A stored name beside its case-folded form.
struct FoldedName {
  std::string folded;
  std::string name;
};

// The names of one kind in the open folder, decoded, each folded once: a key made in a folder of a
// thousand keys lists the folder, and a sort that folded both names of every comparison made that
// quadratic in folds.
Result<std::vector<FoldedName>> FoldedNames(int dirfd, Kind kind, const path& shown) {
  Result<std::vector<std::string>> files = ListFolder(dirfd, shown);
  if (!files) return files.error();
  std::vector<FoldedName> names;
  for (const std::string& file : *files) {
    // Encoded key names cannot start with a dot and value files start with '@', so dot entries are
    // neither.
    if (file[0] == '.') continue;
    const bool value_file = file[0] == '@';
    // Prefix and file type must agree: a folder named "@x" is neither key nor value. The prefix is
    // compared first, which spares a stat for entries of the other kind.
    if (value_file != (kind == Kind::kValue) || !IsKind(dirfd, file, kind)) continue;
    // `value_file` serves as the offset: 1 skips the '@' of a value file, 0 keeps a key's whole
    // name.
    if (std::optional<std::string> name = Decode(std::string_view(file).substr(value_file))) {
      // Braces evaluate left to right, so the name is folded before it is moved from. Keep that
      // order if this becomes a constructor call with parentheses.
      names.push_back({FoldRegName(*name), std::move(*name)});
    }
  }
  return names;
}

// Case-insensitive order; names equal but for case in byte order.
bool Before(const FoldedName& a, const FoldedName& b) {
  // The tie-break fixes the order of names that fold alike: "Foo" comes before "foo" because 'F'
  // is 0x46 and 'f' is 0x66. Find picks by the same rule.
  return a.folded != b.folded ? a.folded < b.folded : a.name < b.name;
}

}  // namespace

std::string KeyFileName(std::string_view name) { return Encode(name, true); }

// The '@' already occupies the first position, so a leading dot needs no escape: ".x" is stored as
// "@.x", and the empty name as just "@".
std::string ValueFileName(std::string_view name) { return "@" + Encode(name, false); }

Result<std::vector<std::string>> List(int dirfd, Kind kind, const path& shown) {
  Result<std::vector<FoldedName>> folded = FoldedNames(dirfd, kind, shown);
  if (!folded) return folded.error();
  std::sort(folded->begin(), folded->end(), Before);
  std::vector<std::string> names;
  names.reserve(folded->size());
  for (FoldedName& entry : *folded) names.push_back(std::move(entry.name));
  return names;
}

// Tries the exact spelling with a single stat and lists the folder only if that misses. With "Foo"
// and "foo" both stored, asking for "foo" gives "foo", while "FOO" reaches the scan and gives
// "Foo".
Result<std::optional<std::string>> Find(int dirfd, std::string_view name, Kind kind,
                                        const path& shown) {
  const std::string exact = kind == Kind::kKey ? KeyFileName(name) : ValueFileName(name);
  struct stat st;
  if (::fstatat(dirfd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (kind == Kind::kKey ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
    return std::optional<std::string>(std::string(name));
  }
  Result<std::vector<FoldedName>> names = FoldedNames(dirfd, kind, shown);
  if (!names) return names.error();
  // Of several names equal but for case (planted beside each other), the first in List's order.
  const std::string folded = FoldRegName(name);
  // Staying empty is a successful result that means no match, so callers test both the Result and
  // the optional inside it.
  std::optional<std::string> found;
  for (FoldedName& candidate : *names) {
    if (candidate.folded == folded && (!found || candidate.name < *found)) {
      found = std::move(candidate.name);
    }
  }
  return found;
}

bool InUsersHive(const path& hive_folder) { return hive_folder.filename() == "HKU"; }

// An empty result means ownership is left as it is. That is the case when the process is not root,
// the hive is not under HKU, `first` is not a SID, or the SID maps to no account or to root
// itself.
std::optional<uid_t> HiveOwner(const path& hive_folder, std::string_view first) {
  if (::geteuid() != 0 || !InUsersHive(hive_folder)) return std::nullopt;
  Result<Sid> sid = ParseSid(first);
  if (!sid) return std::nullopt;
  Result<uid_t> uid = UidForSid(*sid);
  if (!uid || *uid == 0) return std::nullopt;
  return *uid;
}

HiveFiles FilesOf(const path& hive_folder, std::string_view first) {
  // Privacy does not depend on an owner being found, so a process that is not root makes private
  // folders too. An empty `first` means the HKU folder itself, which is not private.
  return HiveFiles{HiveOwner(hive_folder, first), InUsersHive(hive_folder) && !first.empty()};
}

Result<FileHandle> OpenChild(int parent, const std::string& file, const path& shown) {
  FileHandle child(::openat(parent, file.c_str(), kDirFlags));
  if (!child.valid()) return fs::ErrnoError(errno, "open registry key", shown);
  return child;
}

Result<FileHandle> MakeChild(int parent, const std::string& file, const path& shown,
                             const HiveFiles& files) {
  // Creates first and accepts EEXIST, which leaves no gap between a check and the creation. `made`
  // records whether this call created the folder, since only then may its owner be changed.
  const bool made = ::mkdirat(parent, file.c_str(), files.private_to_owner ? 0700 : 0755) == 0;
  if (!made && errno != EEXIST) return fs::ErrnoError(errno, "create registry key", shown);
  Result<FileHandle> child = OpenChild(parent, file, shown);
  if (!child) return child.error();
  // A group of -1 leaves the group unchanged.
  if (made && files.owner && ::fchown(child->fd(), *files.owner, static_cast<gid_t>(-1)) != 0) {
    return fs::ErrnoError(errno, "hand registry key to its user", shown);
  }
  // A folder just made got 0700 from mkdirat, so only existing ones are examined. For 0755, the
  // bits under 077 are 055, and masking with 07700 leaves 0700. EPERM is tolerated for an ordinary
  // account, which cannot change another's folder, but reported for root.
  if (files.private_to_owner && !made) {
    struct stat st {};
    if (::fstat(child->fd(), &st) != 0) return fs::ErrnoError(errno, "stat registry key", shown);
    // Best effort below the hive's own folder: root, which makes every user's hive folder and
    // passes through it on every write, can always close that one, and what lies below it is out
    // of other accounts' reach once it is closed.
    if ((st.st_mode & 077) != 0 && ::fchmod(child->fd(), st.st_mode & 07700) != 0 &&
        (errno != EPERM || ::geteuid() == 0)) {
      return fs::ErrnoError(errno, "close registry key to other accounts", shown);
    }
  }
  return child;
}

// The hive folder is opened by its full path, and O_NOFOLLOW covers only the last part of that
// path; descriptor-relative steps start below it.
Result<FileHandle> OpenHive(const path& hive_folder, bool create) {
  if (create) {
    if (Status s = EnsureMachineFolder(hive_folder); !s) return s.error();
  }
  FileHandle hive(::open(hive_folder.c_str(), kDirFlags));
  if (!hive.valid()) return fs::ErrnoError(errno, "open registry hive", hive_folder);
  return hive;
}

// Components are used in the spelling given, with no case-insensitive search, so callers must pass
// names as stored. An empty list returns the hive folder itself.
Result<FileHandle> OpenFolder(const path& hive_folder, const std::vector<std::string>& components,
                              bool create, size_t create_depth) {
  Result<FileHandle> dir = OpenHive(hive_folder, create);
  if (!dir) return dir.error();
  path shown = hive_folder;
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string file = KeyFileName(components[i]);
    shown /= file;
    // With three components and a `create_depth` of 2, the first two are made if missing and the
    // third must exist. The first component identifies the user's hive, so it decides ownership
    // and mode at each level.
    Result<FileHandle> child =
        create && i < create_depth
            ? MakeChild(dir->fd(), file, shown, FilesOf(hive_folder, components[0]))
            : OpenChild(dir->fd(), file, shown);
    if (!child) return child.error();
    // The parent is replaced only after the child is open, because openat needs the parent's
    // descriptor.
    dir = std::move(child);
  }
  return dir;
}

// `out` is meaningful only on success: its file is already set when the header check fails.
Status OpenValueIn(int dirfd, const path& folder, std::string_view name, const std::string& text,
                   OpenedValue& out) {
  Result<std::optional<std::string>> found = Find(dirfd, name, Kind::kValue, folder);
  if (!found) return found.error();
  if (!*found) return Error::Win(win::kErrorFileNotFound, "registry value not found: " + text);
  // Uses the spelling Find returned, since the file on disk may differ in case from the name asked
  // for.
  const std::string file = ValueFileName(**found);
  Result<FileHandle> opened = OpenValueFile(dirfd, file, folder / file);
  if (!opened) return opened.error();
  out.file = std::move(*opened);
  struct stat st;
  uint8_t header[4];
  // Four bytes is the smallest valid file: a type with no data. The read also moves the file
  // position to the first data byte.
  if (::fstat(out.file.fd(), &st) != 0 || st.st_size < 4 || ::read(out.file.fd(), header, 4) != 4) {
    return Error::Win(win::kErrorRegistryCorrupt,
                      "damaged registry value file " + (folder / file).native());
  }
  // The type is stored low byte first: 04 00 00 00 gives 4. Widening each byte before the shift
  // keeps a high top byte from overflowing int.
  out.type = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
             uint32_t{header[3]} << 24;
  out.bytes = static_cast<size_t>(st.st_size) - 4;
  return OkStatus();
}

// Reads from the current file position, so it works once per OpenValueIn; a second call would find
// the data already consumed.
Result<RegValue> ReadOpenedValue(OpenedValue& opened, size_t cap, const std::string& text,
                                 const path& folder) {
  auto too_large = [&](size_t bytes) {
    return Error::Win(win::kErrorMoreData, "registry value " + text + " has " +
                                               std::to_string(bytes) + " bytes, more than " +
                                               std::to_string(cap));
  };
  // Refuses by the recorded size before any buffer is allocated.
  if (opened.bytes > cap) return too_large(opened.bytes);
  RegValue value{opened.type, {}};
  // Never more than cap + 1 bytes, even if the file grew since the size was taken.
  value.data.resize(cap + 1);
  size_t got = 0;
  while (got < value.data.size()) {
    ssize_t n = ::read(opened.file.fd(), value.data.data() + got, value.data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::ErrnoError(errno, "read registry value", folder);
    // A file that shrank since it was opened ends here early, and the buffer is then cut to the
    // bytes really read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > cap) return too_large(got);
  value.data.resize(got);
  return value;
}

// A missing entry counts as removed at each step, so the call can be repeated after a partial
// failure. Recursion keeps one descriptor open per level.
Status RemoveTreeAt(int dirfd, const std::string& name, const path& shown) {
  FileHandle dir(::openat(dirfd, name.c_str(), kDirFlags));
  if (!dir.valid()) {
    // The name is a plain file or a link, so it is unlinked itself. If that fails, errno now comes
    // from unlinkat and is what gets reported.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return OkStatus();
    }
    if (errno == ENOENT) return OkStatus();
    return fs::ErrnoError(errno, "delete registry key", shown);
  }
  Result<std::vector<std::string>> entries = ListFolder(dir.fd(), shown);
  if (!entries) return entries.error();
  for (const std::string& entry : *entries) {
    // Tries to unlink before knowing what the entry is; on Linux a folder answers EISDIR, which
    // leads to the recursion without a separate stat.
    if (::unlinkat(dir.fd(), entry.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) return fs::ErrnoError(errno, "delete registry key", shown / entry);
    if (Status s = RemoveTreeAt(dir.fd(), entry, shown / entry); !s) return s;
  }
  dir.Reset();
  // Succeeds only on an empty folder, so an entry added during the removal surfaces as an error
  // instead of being lost.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fs::ErrnoError(errno, "delete registry key", shown);
  }
  return OkStatus();
}

}  // namespace vantora::platform::reg_store
