/*
 * Keeps an emulated Windows registry in the file system: a key is a folder inside its parent's
 * folder, and a value is a file with a four-byte type followed by the data. Resolve walks a path
 * one component at a time, ignoring case, redirecting the 32-bit view and following link keys. The
 * RegKey it returns holds names, not an open descriptor, so later calls look the folder up again
 * and report a key deleted meanwhile. Creating, writing and deleting take the hive's lock; reading
 * takes none.
 */
#include "client/runtime/platform/registry/reg_core.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {

// The first root_depth components belong to the root itself and are already covered by root_name
// in texts. Components are stored unencoded; FolderOf encodes them when it builds the path.
RegKey RegKeyAccess::Make(Hive hive, std::filesystem::path hive_folder, std::string root_name,
                          size_t root_depth, std::vector<std::string> components, uint32_t access) {
  RegKey key;
  key.hive_ = hive;
  key.hive_folder_ = std::move(hive_folder);
  key.root_name_ = std::move(root_name);
  key.root_depth_ = root_depth;
  key.components_ = std::move(components);
  key.access_ = access;
  key.open_ = true;
  return key;
}

namespace reg_core {
namespace {

using std::filesystem::path;

constexpr uint32_t kWinFileNotFound = 2;
constexpr uint32_t kWinAccessDenied = 5;
constexpr uint32_t kWinInvalidParameter = 87;
constexpr uint32_t kWinFilenameTooLong = 206;
constexpr uint32_t kWinCantResolveName = 1921;
constexpr size_t kMaxKeyNameUnits = 255;
constexpr size_t kMaxValueNameUnits = 16383;
// Applies to the encoded name, where an escaped byte takes three. A key name of 100 slashes is
// within 255 units but needs 300 bytes, so it is refused with code 206.
constexpr size_t kMaxFileNameBytes = 255;
constexpr int kMaxLinkHops = 32;
constexpr std::string_view kLinkValueName = "SymbolicLinkValue";
// Marks a folder as a link key. Leading dots never occur in encoded names.
constexpr char kLinkMarker[] = ".link";

// Together with the process id this gives each deleted key its own trash name, across threads and
// processes.
std::atomic<uint64_t> trash_counter{0};

// Key folders and value files carry the name percent-encoded where a file name cannot hold it
// ('/', control bytes, '%' itself) and where it would collide with our own files (a leading '.',
// and a leading '@', which starts every value file).
std::string Encode(std::string_view name, bool escape_leading) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    bool escape = b == '%' || b == '/' || b < 0x20 || b == 0x7f;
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

// Reverses Encode. A '%' without two hex digits after it gives nothing, and List then leaves that
// file out.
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
    if (i + 2 >= file.size()) return std::nullopt;
    int hi = hex(file[i + 1]);
    int lo = hex(file[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::string KeyFileName(std::string_view name) { return Encode(name, true); }
// The '@' in front already keeps the name away from our dot files, so a leading dot needs no
// escape. The unnamed default value is the file "@".
std::string ValueFileName(std::string_view name) { return "@" + Encode(name, false); }

enum class Kind { kKey, kValue };

// Skips the root's own components: with root_depth 1, the components {S, Software} give root_name
// followed by "\Software".
std::string PathText(const std::string& root_name, size_t root_depth,
                     const std::vector<std::string>& components) {
  std::string text = root_name;
  for (size_t i = root_depth; i < components.size(); ++i) text.append("\\").append(components[i]);
  return text;
}

bool IsKind(const path& folder, const dirent* entry, Kind kind) {
  unsigned char type = entry->d_type;
  // Some file systems do not report the type in the directory entry, so it has to be asked for.
  // lstat does not follow symbolic links, which therefore count as neither key nor value.
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::lstat((folder / entry->d_name).c_str(), &st) != 0) return false;
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
  }
  return kind == Kind::kKey ? type == DT_DIR : type == DT_REG;
}

// Names of one kind in `folder`, decoded, in case-insensitive order. A missing folder is empty.
Result<std::vector<std::string>> List(const path& folder, Kind kind) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return names;
    return fs::ErrnoError(errno, "list registry key", folder);
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view file(entry->d_name);
    // Passes over "." and ".." as well as the link marker and lock files, whose names start with a
    // dot.
    if (file.empty() || file[0] == '.') continue;
    const bool value_file = file[0] == '@';
    if (value_file != (kind == Kind::kValue) || !IsKind(folder, entry, kind)) continue;
    if (value_file) file.remove_prefix(1);
    if (std::optional<std::string> name = Decode(file)) names.push_back(std::move(*name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string fa = FoldRegName(a), fb = FoldRegName(b);
    // Names that differ only in case are ordered by their bytes, so the result does not depend on
    // directory order.
    return fa != fb ? fa < fb : a < b;
  });
  return names;
}

// The stored name of the entry matching `name` ignoring case, or nothing.
Result<std::optional<std::string>> Find(const path& folder, std::string_view name, Kind kind) {
  const std::string exact = kind == Kind::kKey ? KeyFileName(name) : ValueFileName(name);
  struct stat st;
  if (::lstat((folder / exact).c_str(), &st) == 0 &&
      (kind == Kind::kKey ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
    return std::optional<std::string>(std::string(name));
  }
  Result<std::vector<std::string>> names = List(folder, kind);
  if (!names) return names.error();
  const std::string folded = FoldRegName(name);
  for (std::string& candidate : *names) {
    if (FoldRegName(candidate) == folded) return std::optional<std::string>(std::move(candidate));
  }
  return std::optional<std::string>();
}

Status CheckValueName(std::string_view name) {
  if (Utf16Length(name) > kMaxValueNameUnits) {
    return Error::Win(kWinInvalidParameter, "registry value name too long");
  }
  // The '@' counts too: a plain ASCII name may have 254 characters, and one of 255 needs 256
  // bytes.
  if (ValueFileName(name).size() > kMaxFileNameBytes) {
    return Error::Win(kWinFilenameTooLong, "registry value name too long for this store");
  }
  return OkStatus();
}

// The position reached while a path is resolved. Following a link replaces all of it, since the
// target may lie in another hive.
struct Walker {
  Hive hive;
  path hive_folder;
  std::string root_name;
  size_t root_depth;
  std::vector<std::string> components;

  path Folder() const { return FolderOf(hive_folder, components); }
  std::string Text() const { return PathText(root_name, root_depth, components); }
};

Walker FromKey(const RegKey& key) {
  return Walker{RegKeyAccess::hive(key), RegKeyAccess::hive_folder(key),
                RegKeyAccess::root_name(key), RegKeyAccess::root_depth(key),
                RegKeyAccess::components(key)};
}

// `upper` must already be in upper case, because only `name` is folded.
bool Is(std::string_view name, std::string_view upper) { return FoldRegName(name) == upper; }

// Turns SOFTWARE\Foo into SOFTWARE\WOW6432Node\Foo for the 32-bit view, or Foo into
// WOW6432Node\Foo when the base is SOFTWARE itself. SOFTWARE alone, a path that already names the
// node and a base further down stay as they are.
void ApplyView(const Walker& base, std::vector<std::string>& rel, RegView view) {
  if (view != RegView::k32 || base.hive != Hive::kLocalMachine) return;
  if (base.components.empty()) {
    if (rel.size() >= 2 && Is(rel[0], "SOFTWARE") && !Is(rel[1], "WOW6432NODE")) {
      rel.insert(rel.begin() + 1, "WOW6432Node");
    }
  } else if (base.components.size() == 1 && Is(base.components[0], "SOFTWARE")) {
    if (!rel.empty() && !Is(rel[0], "WOW6432NODE")) rel.insert(rel.begin(), "WOW6432Node");
  }
}

// The target of a link key, or nothing for an ordinary key.
Result<std::optional<std::string>> LinkTarget(const path& folder) {
  struct stat st;
  if (::lstat((folder / kLinkMarker).c_str(), &st) != 0) return std::optional<std::string>();
  // A key with this folder as its hive folder and no components lets ReadValue read from the
  // folder directly. It counts as a hive root, so CheckExists accepts it.
  RegKey key = RegKeyAccess::Make(Hive::kLocalMachine, folder, "", 0, {}, kKeyAllAccess);
  Result<RegValue> value = ReadValue(key, kLinkValueName, 4096);
  if (!value || value->type != kRegLink) {
    return Error::Win(kWinFileNotFound, "link key without a target: " + folder.native());
  }
  Result<std::string> target = value->AsString();
  if (!target) return target.error();
  return std::optional<std::string>(*target);
}

// Declared ahead because it and ResolveKernel call each other: a link's target may itself lead
// through links.
Result<Walker> ResolveFrom(Walker w, std::vector<std::string> rel, const RegOpenOptions& options,
                           bool create, bool link_last, bool* created, int& hops);

Result<Walker> ResolveKernel(std::string_view target, int& hops) {
  // The caller's counter is shared by the whole resolution, so links that point at each other end
  // at the 33rd hop instead of recursing forever.
  if (++hops > kMaxLinkHops) {
    return Error::Win(kWinCantResolveName,
                      "registry links nest too deep at " + std::string(target));
  }
  // starts_with gives 0 or 1 here, which drops one leading backslash if there is one.
  // \REGISTRY\MACHINE\SOFTWARE\X then splits into four parts, of which SOFTWARE and X are walked
  // from the machine root.
  Result<std::vector<std::string>> parts = SplitKeyPath(target.substr(target.starts_with('\\')));
  if (!parts || parts->size() < 2 || !Is((*parts)[0], "REGISTRY")) {
    return Error::Win(kWinCantResolveName, "unusable registry link target " + std::string(target));
  }
  Hive hive;
  if (Is((*parts)[1], "MACHINE")) {
    hive = Hive::kLocalMachine;
  } else if (Is((*parts)[1], "USER")) {
    hive = Hive::kUsers;
  } else {
    return Error::Win(kWinCantResolveName, "unusable registry link target " + std::string(target));
  }
  std::vector<std::string> rel(parts->begin() + 2, parts->end());
  // Resolved without creating, so a link to a missing key fails with code 2 even when the outer
  // call may create keys.
  return ResolveFrom(FromKey(RegKey::Root(hive)), std::move(rel), RegOpenOptions{}, false, false,
                     nullptr, hops);
}

Result<Walker> ResolveFrom(Walker w, std::vector<std::string> rel, const RegOpenOptions& options,
                           bool create, bool link_last, bool* created, int& hops) {
  ApplyView(w, rel, options.view);
  for (size_t i = 0; i < rel.size(); ++i) {
    const bool last = i + 1 == rel.size();
    const path folder = w.Folder();
    // Looked up afresh in each folder, so the walker collects the names as stored, not as the
    // caller spelled them.
    Result<std::optional<std::string>> found = Find(folder, rel[i], Kind::kKey);
    if (!found) return found.error();
    if (!*found) {
      if (!create) {
        return Error::Win(kWinFileNotFound, "registry key not found: " + w.Text() + "\\" + rel[i]);
      }
      const path child = folder / KeyFileName(rel[i]);
      std::error_code ec;
      // Needed when the hive's own folder does not exist yet. The error code is not looked at
      // because the mkdir below fails in that case and reports it.
      std::filesystem::create_directories(folder, ec);
      if (::mkdir(child.c_str(), 0755) != 0 && errno != EEXIST) {
        return fs::ErrnoError(errno, "create registry key", child);
      }
      // Only marks the new key as a link. Until its SymbolicLinkValue is written, following it
      // fails in LinkTarget.
      if (last && link_last) {
        int fd = ::open((child / kLinkMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return fs::ErrnoError(errno, "mark link key", child);
        ::close(fd);
      }
      w.components.push_back(rel[i]);
      if (last && created != nullptr) *created = true;
      continue;
    }
    w.components.push_back(**found);
    // open_link spares only the last component; links on the way to it are still followed.
    if (last && options.open_link) break;
    Result<std::optional<std::string>> target = LinkTarget(w.Folder());
    if (!target) return target.error();
    if (*target) {
      Result<Walker> jumped = ResolveKernel(**target, hops);
      if (!jumped) return jumped.error();
      // The remaining components continue below the target: with A\L linked to B, the path A\L\C
      // goes on to B\C.
      w = std::move(*jumped);
    }
  }
  return w;
}

// True also for a root that lies below its hive folder, since that root's own components count in
// root_depth.
bool IsHiveRoot(const RegKey& key) {
  return RegKeyAccess::components(key).size() <= RegKeyAccess::root_depth(key);
}

bool InUsersHive(const path& hive_folder) { return hive_folder.filename() == "HKU"; }

// Writers of one hive take turns. Each user's hive under HKU has its own lock inside it, so a
// user's process never needs to write in the folder shared by all hives.
Result<TableLock> HiveLock(const RegKey& key) {
  const path& hive_folder = RegKeyAccess::hive_folder(key);
  const std::vector<std::string>& components = RegKeyAccess::components(key);
  // components[0] names the user here. The HKU root itself has no components and uses the lock of
  // the whole hive folder.
  if (InUsersHive(hive_folder) && !components.empty()) {
    return TableLock::Acquire(hive_folder / KeyFileName(components[0]) / ".hive");
  }
  return TableLock::Acquire(hive_folder);
}

// A user's hive belongs to the user, as on Windows: folders that the service (root) makes in it
// are handed to the account the SID names, so the user's own processes can write there later.
void GiveUserHiveToItsUser(const path& hive_folder, const std::vector<std::string>& components) {
  // Only root can give folders away, and only folders in a named user's hive are concerned. A name
  // that is no SID, or a SID without an account here, leaves the ownership as it is.
  if (::geteuid() != 0 || !InUsersHive(hive_folder) || components.empty()) return;
  Result<Sid> sid = ParseSid(components[0]);
  if (!sid) return;
  Result<uid_t> uid = UidForSid(*sid);
  if (!uid || *uid == 0) return;
  path folder = hive_folder;
  for (const std::string& c : components) {
    folder /= KeyFileName(c);
    struct stat st;
    // A folder that already has another owner is left alone, and the group is not changed.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
      (void)::lchown(folder.c_str(), *uid, static_cast<gid_t>(-1));
    }
  }
  // The lock file too, so that the user may create it anew after a clean-up.
  (void)::lchown((hive_folder / KeyFileName(components[0]) / ".hive.lock").c_str(), *uid,
                 static_cast<gid_t>(-1));
}

std::string ValueText(const RegKey& key, std::string_view name) {
  return key.PathText() + "\\" + std::string(name);
}

}  // namespace

// The components {SOFTWARE, a/b} give the folder SOFTWARE/a%2Fb under the hive folder.
path FolderOf(const path& hive_folder, const std::vector<std::string>& components) {
  path folder = hive_folder;
  for (const std::string& c : components) folder /= KeyFileName(c);
  return folder;
}

// An empty path gives no parts and means the base key itself. One trailing backslash is accepted,
// but a leading or doubled one makes an empty part and fails with code 87, as does a single
// backslash alone.
Result<std::vector<std::string>> SplitKeyPath(std::string_view subkey) {
  std::vector<std::string> parts;
  if (subkey.empty()) return parts;
  if (subkey.ends_with('\\')) subkey.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t end = subkey.find('\\', start);
    std::string_view part = subkey.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || Utf16Length(part) > kMaxKeyNameUnits) {
      return Error::Win(kWinInvalidParameter,
                        "invalid registry key path \"" + std::string(subkey) + "\"");
    }
    if (KeyFileName(part).size() > kMaxFileNameBytes) {
      return Error::Win(kWinFilenameTooLong, "registry key name too long for this store");
    }
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// With `create`, missing keys along the whole path are made, and `created` tells whether the last
// one was new. The requested access is stored in the returned key.
Result<RegKey> Resolve(const RegKey& base, std::string_view subkey, const RegOpenOptions& options,
                       bool create, bool link_last, bool* created) {
  if (created != nullptr) *created = false;
  Result<std::vector<std::string>> rel = SplitKeyPath(subkey);
  if (!rel) return rel.error();
  // Without this check, creating below a deleted base would bring its folder back.
  if (Status s = CheckExists(base); !s) return s.error();
  // Creation holds the hive's writer lock so that "Foo" and "FOO" made at once end as one key.
  std::optional<TableLock> lock;
  if (create) {
    Result<TableLock> acquired = HiveLock(base);
    if (!acquired) return acquired.error();
    lock.emplace(std::move(*acquired));
  }
  int hops = 0;
  Result<Walker> w =
      ResolveFrom(FromKey(base), std::move(*rel), options, create, link_last, created, hops);
  if (!w) return w.error();
  // Still under the lock, and with the walker's final position, which links may have moved into a
  // user's hive.
  if (create) GiveUserHiveToItsUser(w->hive_folder, w->components);
  return RegKeyAccess::Make(w->hive, std::move(w->hive_folder), std::move(w->root_name),
                            w->root_depth, std::move(w->components), options.access);
}

Status CheckExists(const RegKey& key) {
  // A root counts as present even before its folder exists; List then reports it as empty and
  // WriteValue creates the folder.
  if (IsHiveRoot(key)) return OkStatus();
  struct stat st;
  if (::lstat(key.Folder().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::Win(kWinRegKeyDeleted, "registry key was deleted: " + key.PathText());
  }
  return OkStatus();
}

namespace {

// Closes the descriptor on every way out of the readers. Pass it by reference, since a copy would
// close the same descriptor twice.
struct OpenedValue {
  int fd = -1;
  uint32_t type = 0;
  size_t bytes = 0;
  ~OpenedValue() {
    if (fd >= 0) ::close(fd);
  }
};

// On success the descriptor stands just behind the type, so the caller's next read gets the data.
Status OpenValue(const RegKey& key, std::string_view name, OpenedValue& out) {
  if (Status s = CheckExists(key); !s) return s;
  Result<std::optional<std::string>> found = Find(key.Folder(), name, Kind::kValue);
  if (!found) return found.error();
  if (!*found) {
    return Error::Win(kWinFileNotFound, "registry value not found: " + ValueText(key, name));
  }
  const path file = key.Folder() / ValueFileName(**found);
  // O_NOFOLLOW refuses a symbolic link put in the value's place.
  out.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (out.fd < 0) return fs::ErrnoError(errno, "open registry value", file);
  struct stat st;
  uint8_t header[4];
  // A file of exactly four bytes is valid and holds an empty value; anything shorter is reported
  // as damaged.
  if (::fstat(out.fd, &st) != 0 || st.st_size < 4 || ::read(out.fd, header, 4) != 4) {
    return Error::Win(kWinRegCorrupt, "damaged registry value file " + file.native());
  }
  // The type is stored low byte first: 01 00 00 00 is type 1. Each byte is widened before the
  // shift so that the highest one cannot overflow a signed int.
  out.type = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
             uint32_t{header[3]} << 24;
  out.bytes = static_cast<size_t>(st.st_size) - 4;
  return OkStatus();
}

}  // namespace

// `cap` limits the data without the type bytes. A larger value gives an error and no partial data.
Result<RegValue> ReadValue(const RegKey& key, std::string_view name, size_t cap) {
  OpenedValue opened;
  if (Status s = OpenValue(key, name, opened); !s) return s.error();
  auto too_large = [&](size_t bytes) {
    return Error::Win(kWinRegMoreData, "registry value " + ValueText(key, name) + " has " +
                                           std::to_string(bytes) + " bytes, more than " +
                                           std::to_string(cap));
  };
  if (opened.bytes > cap) return too_large(opened.bytes);
  RegValue value{opened.type, {}};
  // Never more than cap + 1 bytes, even if the file grew since the size was taken.
  value.data.resize(cap + 1);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop runs to the end of the file or a
  // full buffer. With a cap of 4096, a 4097th byte proves that the value is too large.
  while (got < value.data.size()) {
    ssize_t n = ::read(opened.fd, value.data.data() + got, value.data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::ErrnoError(errno, "read registry value", key.Folder());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > cap) return too_large(got);
  value.data.resize(got);
  return value;
}

// Takes the size from the file's metadata, so it costs the same for large and small values and
// needs no cap.
Result<RegValueSize> ReadValueSize(const RegKey& key, std::string_view name) {
  OpenedValue opened;
  if (Status s = OpenValue(key, name, opened); !s) return s.error();
  return RegValueSize{opened.type, opened.bytes};
}

Status WriteValue(const RegKey& key, std::string_view name, const RegValue& value) {
  if (Status s = CheckValueName(name); !s) return s;
  if (value.data.size() > kRegMaxValueBytes) {
    return Error::Win(kWinInvalidParameter,
                      "registry value larger than " + std::to_string(kRegMaxValueBytes) + " bytes");
  }
  // Taken before the search for an existing name, so that two writers of "Foo" and "FOO" end up
  // with one file.
  Result<TableLock> lock = HiveLock(key);
  if (!lock) return lock.error();
  if (Status s = CheckExists(key); !s) return s;
  Result<std::optional<std::string>> found = Find(key.Folder(), name, Kind::kValue);
  if (!found) return found.error();
  std::string bytes(4 + value.data.size(), '\0');
  // Writes the type in the byte order that OpenValue reads: type 4 becomes 04 00 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value.type >> (8 * i));
  std::copy(value.data.begin(), value.data.end(), bytes.begin() + 4);
  // An existing value keeps the case of its name, as on Windows.
  const path file = key.Folder() / ValueFileName(found->value_or(std::string(name)));
  // Parent folders are made only for a hive root, whose folder may not exist yet. For other keys a
  // missing folder means the key was deleted, and writing must not revive it.
  if (Status s = WriteMachineFile(file, bytes, /*create_parents=*/IsHiveRoot(key)); !s) return s;
  GiveUserHiveToItsUser(RegKeyAccess::hive_folder(key), RegKeyAccess::components(key));
  return OkStatus();
}

Status RemoveValue(const RegKey& key, std::string_view name) {
  Result<TableLock> lock = HiveLock(key);
  if (!lock) return lock.error();
  if (Status s = CheckExists(key); !s) return s;
  Result<std::optional<std::string>> found = Find(key.Folder(), name, Kind::kValue);
  if (!found) return found.error();
  if (!*found) {
    return Error::Win(kWinFileNotFound, "registry value not found: " + ValueText(key, name));
  }
  // Uses the stored spelling, which may differ in case from the name asked for.
  const path file = key.Folder() / ValueFileName(**found);
  if (::unlink(file.c_str()) != 0) return fs::ErrnoError(errno, "delete registry value", file);
  return OkStatus();
}

Status RemoveKey(const RegKey& parent, std::string_view subkey, bool tree) {
  RegOpenOptions options;
  options.open_link = true;  // deleting a link key deletes the link, not its target
  // Nothing is locked yet, because the hive to lock is known only once links on the way are
  // resolved.
  Result<RegKey> key = Resolve(parent, subkey, options, false, false, nullptr);
  if (!key) return key.error();
  if (IsHiveRoot(*key)) {
    return Error::Win(kWinAccessDenied, "a hive root cannot be deleted: " + key->PathText());
  }
  Result<TableLock> lock = HiveLock(*key);
  if (!lock) return lock.error();
  // Another process may have deleted the key between the lookup and the lock.
  if (Status s = CheckExists(*key); !s) return s;
  // Without `tree` only subkeys stand in the way; values are deleted together with the key.
  if (!tree) {
    Result<std::vector<std::string>> children = List(key->Folder(), Kind::kKey);
    if (!children) return children.error();
    if (!children->empty()) {
      return Error::Win(kWinAccessDenied, "registry key has subkeys: " + key->PathText());
    }
  }
  // Out of sight in one rename, then removed at leisure: readers never see half a key.
  const path trash = RegistryFolder() / (".trash-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(trash_counter.fetch_add(1)));
  // The trash folder lies in the registry folder because rename cannot move a folder to another
  // file system.
  if (::rename(key->Folder().c_str(), trash.c_str()) != 0) {
    return fs::ErrnoError2(errno, "delete registry key", key->Folder(), trash);
  }
  std::error_code ec;
  // The key is already gone from its hive, so a failure to empty the trash does not fail the call.
  std::filesystem::remove_all(trash, ec);
  return OkStatus();
}

Result<std::vector<std::string>> ListSubkeys(const RegKey& key) {
  if (Status s = CheckExists(key); !s) return s.error();
  return List(key.Folder(), Kind::kKey);
}

Result<std::vector<std::string>> ListValues(const RegKey& key) {
  if (Status s = CheckExists(key); !s) return s.error();
  return List(key.Folder(), Kind::kValue);
}

// Accepts a kernel path, which is checked and returned unchanged, or an ordinary registry path,
// which is converted. Whether the target exists is not checked, so a link may be made before its
// target.
Result<std::string> KernelLinkTarget(std::string_view target) {
  if (target.starts_with('\\')) {
    Result<std::vector<std::string>> parts = SplitKeyPath(target.substr(1));
    if (parts && parts->size() >= 2 && Is((*parts)[0], "REGISTRY") &&
        (Is((*parts)[1], "MACHINE") || Is((*parts)[1], "USER"))) {
      return std::string(target);
    }
    return Error::Win(kWinInvalidParameter, "invalid registry link target " + std::string(target));
  }
  Result<RegKeyPath> parsed = ParseRegKeyPath(target);
  if (!parsed) return parsed.error();
  RegKey root = RegKey::Root(parsed->hive);
  std::string text =
      RegKeyAccess::hive(root) == Hive::kLocalMachine ? "\\REGISTRY\\MACHINE" : "\\REGISTRY\\USER";
  // A root that lies inside a hive contributes its own components first. For the machine hive with
  // subkey SOFTWARE\X the result is \REGISTRY\MACHINE\SOFTWARE\X, the form ResolveKernel reads.
  for (const std::string& c : RegKeyAccess::components(root)) text.append("\\").append(c);
  if (!parsed->subkey.empty()) text.append("\\").append(parsed->subkey);
  return text;
}

}  // namespace reg_core
}  // namespace vantora::platform
