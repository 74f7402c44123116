/*
 * Keeps registry keys as folders and values as files, and does the path walking, link following,
 * locking and removal on them. Resolve splits a path and has ResolveFrom walk it folder by folder;
 * a link key sends the walk through ResolveKernel, which starts ResolveFrom again at a hive root
 * with the same hop counter. The resulting RegKey carries names and no open folder, so later calls
 * open the folder again and can find the key deleted. Creating keys, writing values and removing
 * either happen under the lock from HiveLock, while reads and listings take no lock.
 */
#include "client/runtime/platform/registry/reg_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/registry/reg_store_emulated.h"

namespace vantora::platform {

RegKey RegKeyAccess::Make(Hive hive, std::filesystem::path hive_folder, std::string root_name,
                          size_t root_depth, std::vector<std::string> components, uint32_t access) {
  RegKey key;
  key.hive_ = hive;
  key.hive_folder_ = std::move(hive_folder);
  key.root_name_ = std::move(root_name);
  // The first `root_depth` components belong to the root itself: PathText leaves them out, and a
  // key with no more than these counts as a hive root.
  key.root_depth_ = root_depth;
  key.components_ = std::move(components);
  key.access_ = access;
  key.open_ = true;
  return key;
}

namespace reg_core {
namespace {

using reg_store::Find;
using reg_store::FilesOf;
using reg_store::HiveFiles;
using reg_store::InUsersHive;
using reg_store::KeyFileName;
using reg_store::Kind;
using reg_store::List;
using reg_store::MakeChild;
using reg_store::OpenChild;
using reg_store::OpenedValue;
using reg_store::OpenFolder;
using reg_store::OpenHive;
using reg_store::OpenValueIn;
using reg_store::ReadOpenedValue;
using reg_store::RemoveTreeAt;
using reg_store::ValueFileName;
using std::filesystem::path;

constexpr size_t kMaxKeyNameUnits = 255;
constexpr size_t kMaxValueNameUnits = 16383;
// Applies to the encoded name, so a key or value name within its own limit in UTF-16 units can
// still be refused.
constexpr size_t kMaxFileNameBytes = 255;
// Budget for one whole Resolve call, not for one link: 32 jumps pass and the 33rd fails.
constexpr int kMaxLinkHops = 32;
constexpr std::string_view kLinkValueName = "SymbolicLinkValue";
// Marks a folder as a link key. Leading dots never occur in encoded names.
constexpr char kLinkMarker[] = ".link";

// Numbers the trash names within this process; the process id in the name keeps processes apart.
std::atomic<uint64_t> trash_counter{0};

// Display form: with root name "R", depth 1 and components {"a", "b", "c"} this gives "R\b\c",
// since "a" is already part of what "R" means.
std::string PathText(const std::string& root_name, size_t root_depth,
                     const std::vector<std::string>& components) {
  std::string text = root_name;
  for (size_t i = root_depth; i < components.size(); ++i) text.append("\\").append(components[i]);
  return text;
}

Result<FileHandle> OpenKeyFolder(const RegKey& key, bool create_root = false) {
  // Capped at the number of components, so the depth handed to OpenFolder never points past the
  // end of the list.
  const size_t depth =
      std::min(RegKeyAccess::root_depth(key), RegKeyAccess::components(key).size());
  return OpenFolder(RegKeyAccess::hive_folder(key), RegKeyAccess::components(key), create_root,
                    depth);
}

// With a root depth of 1, one component is still the root and two are a key below it. Roots get
// special treatment: they exist without a folder and cannot be deleted.
bool IsHiveRoot(const RegKey& key) {
  return RegKeyAccess::components(key).size() <= RegKeyAccess::root_depth(key);
}

// The open folder of an existing key: 1018 when it is gone. A hive root that was never written
// is nothing (it exists, and is empty).
Result<std::optional<FileHandle>> ExistingKeyFolder(const RegKey& key) {
  Result<FileHandle> dir = OpenKeyFolder(key);
  if (dir) return std::optional<FileHandle>(std::move(*dir));
  // Other failures, such as denied access, go back as they are, so they are not mistaken for a
  // deleted key.
  if (!fs::IsNotFound(dir.error())) return dir.error();
  if (IsHiveRoot(key)) return std::optional<FileHandle>();
  return Error::Win(win::kErrorKeyDeleted, "registry key was deleted: " + key.PathText());
}

// Two limits in different units: the name itself in UTF-16 units, then its encoded file name in
// bytes. WriteValue calls this before it takes the lock, so a bad name fails without waiting.
Status CheckValueName(std::string_view name) {
  if (Utf16Length(name) > kMaxValueNameUnits) {
    return Error::Win(win::kErrorInvalidParameter, "registry value name too long");
  }
  if (ValueFileName(name).size() > kMaxFileNameBytes) {
    return Error::Win(win::kErrorFilenameExcedRange, "registry value name too long for this store");
  }
  return OkStatus();
}

// The position of a walk. `components` counts from the hive folder and includes those of the root.
// A link jump replaces the whole position, so hive and root name then come from the link's target
// and not from the key first asked for.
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

// Only `name` is folded, so `upper` must be given in upper case or nothing matches.
bool Is(std::string_view name, std::string_view upper) { return FoldRegName(name) == upper; }

// Redirects the 32-bit view of HKLM. From the root, SOFTWARE\Foo becomes SOFTWARE\WOW6432Node\Foo,
// while SOFTWARE alone stays as it is; from the SOFTWARE key, Foo becomes WOW6432Node\Foo. A path
// that already names WOW6432Node is not redirected twice, and a deeper base is left alone because
// its place is already settled.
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

// The target of a link key (open in `dirfd`), or nothing for an ordinary key.
Result<std::optional<std::string>> LinkTarget(int dirfd, const path& folder) {
  struct stat st;
  // The marker alone decides: an ordinary key that happens to hold a value with the link value's
  // name is not followed.
  if (::fstatat(dirfd, kLinkMarker, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::optional<std::string>();
  }
  const std::string text = folder.native() + "\\" + std::string(kLinkValueName);
  OpenedValue opened;
  // Starts as an error so that a value that cannot be opened ends in the same branch as one of the
  // wrong type.
  Result<RegValue> value = Error::Win(win::kErrorFileNotFound, "");
  if (OpenValueIn(dirfd, folder, kLinkValueName, text, opened)) {
    value = ReadOpenedValue(opened, 4096, text, folder);
  }
  // A link key that was just created is in this state until its target value is written, so
  // following it gives 2 until then.
  if (!value || value->type != kRegLink) {
    return Error::Win(win::kErrorFileNotFound, "link key without a target: " + folder.native());
  }
  Result<std::string> target = value->AsString();
  if (!target) return target.error();
  return std::optional<std::string>(*target);
}

// Marks the key folder open in `dirfd` as a link key.
Status MarkLinkKey(int dirfd, const HiveFiles& files, const path& shown) {
  // The folder may belong to a user, so the name is not trusted: O_NOFOLLOW refuses a symbolic
  // link there, and O_NONBLOCK keeps the open from hanging on a pipe. Without O_EXCL, a marker
  // that already exists is accepted.
  const int fd =
      ::openat(dirfd, kLinkMarker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
               files.private_to_owner ? 0600 : 0644);
  if (fd < 0) return fs::ErrnoError(errno, "mark link key", shown);
  Status s = OkStatus();
  // Changes the owner through the descriptor, so it is the opened file that is handed over
  // whatever the name points to by then; a group of -1 leaves the group alone. A failure still
  // passes through the close below.
  if (files.owner && ::fchown(fd, *files.owner, static_cast<gid_t>(-1)) != 0) {
    s = fs::ErrnoError(errno, "hand link key to its user", shown);
  }
  ::close(fd);
  return s;
}

// A resolved key and its open folder (nothing for a hive root never written).
struct Resolved {
  // The two move together: `dir` must be the open folder of the key that `w` names, or a child
  // would be looked up in one folder and recorded under another.
  Walker w;
  std::optional<FileHandle> dir;
};

// Declared ahead because it and ResolveKernel call each other. `hops` is passed by reference so
// that jumps are counted over the whole recursion.
Result<Resolved> ResolveFrom(Walker w, std::vector<std::string> rel, const RegOpenOptions& options,
                             bool create, bool link_last, bool* created, int& hops);

// Resolves a stored link target from its hive root: "\REGISTRY\MACHINE\SOFTWARE\Foo" becomes the
// local machine hive with the names {"SOFTWARE", "Foo"}. Links met inside the target are followed
// as well.
Result<Resolved> ResolveKernel(std::string_view target, int& hops) {
  // Counted before the target is walked, so links that lead back to each other end in an error and
  // not in endless recursion.
  if (++hops > kMaxLinkHops) {
    return Error::Win(win::kErrorCantResolveFilename,
                      "registry links nest too deep at " + std::string(target));
  }
  // The bool serves as an offset of 0 or 1 and skips one leading "\", which SplitKeyPath would
  // take for an empty name.
  Result<std::vector<std::string>> parts = SplitKeyPath(target.substr(target.starts_with('\\')));
  if (!parts || parts->size() < 2 || !Is((*parts)[0], "REGISTRY")) {
    return Error::Win(win::kErrorCantResolveFilename,
                      "unusable registry link target " + std::string(target));
  }
  Hive hive;
  if (Is((*parts)[1], "MACHINE")) {
    hive = Hive::kLocalMachine;
  } else if (Is((*parts)[1], "USER")) {
    hive = Hive::kUsers;
  } else {
    return Error::Win(win::kErrorCantResolveFilename,
                      "unusable registry link target " + std::string(target));
  }
  std::vector<std::string> rel(parts->begin() + 2, parts->end());
  // The caller's view and link options do not carry over to the target, and `create` is false: a
  // link to a missing key fails instead of having its target made.
  return ResolveFrom(FromKey(RegKey::Root(hive)), std::move(rel), RegOpenOptions{}, false, false,
                     nullptr, hops);
}

Error KeyNotFound(const Walker& w, std::string_view name) {
  return Error::Win(win::kErrorFileNotFound,
                    "registry key not found: " + w.Text() + "\\" + std::string(name));
}

Result<Resolved> ResolveFrom(Walker w, std::vector<std::string> rel, const RegOpenOptions& options,
                             bool create, bool link_last, bool* created, int& hops) {
  // Must run before `w` is moved from. It sees only the names given at the start; those left after
  // a link jump are not redirected again.
  ApplyView(w, rel, options.view);
  Resolved out{std::move(w), std::nullopt};
  Walker& cur = out.w;
  // Only the hive root may need making here: a deleted base key is not brought back.
  Result<FileHandle> start = OpenFolder(cur.hive_folder, cur.components, create,
                                        std::min(cur.root_depth, cur.components.size()));
  if (!start) {
    // With `create`, OpenFolder was already allowed to make the root, so a failure here is final.
    if (create || !fs::IsNotFound(start.error())) return start.error();
    if (rel.empty()) return out;  // a hive root that was never written
    return KeyNotFound(cur, rel[0]);
  }
  FileHandle dir = std::move(*start);
  for (size_t i = 0; i < rel.size(); ++i) {
    const bool last = i + 1 == rel.size();
    const path folder = cur.Folder();
    // Yields the stored spelling, which is what goes into the components: opening "foo" where
    // "Foo" exists records "Foo".
    Result<std::optional<std::string>> found = Find(dir.fd(), rel[i], Kind::kKey, folder);
    if (!found) return found.error();
    if (!*found) {
      if (!create) return KeyNotFound(cur, rel[i]);
      const std::string file = KeyFileName(rel[i]);
      // Owner and mode follow the first name below the hive folder, which in HKU is the user's.
      // When the new key is itself at that level, its own name is used.
      const HiveFiles files =
          FilesOf(cur.hive_folder, cur.components.empty() ? rel[i] : cur.components[0]);
      Result<FileHandle> child = MakeChild(dir.fd(), file, folder / file, files);
      if (!child) return child.error();
      // Reached only for a key made just now, so an existing key is never turned into a link here.
      if (last && link_last) {
        if (Status s = MarkLinkKey(child->fd(), files, folder / file); !s) return s.error();
      }
      cur.components.push_back(rel[i]);
      dir = std::move(*child);
      if (last && created != nullptr) *created = true;
      // A new key has no link to follow. Going on to LinkTarget would also fail for a new link
      // key, which has its marker but no target value yet.
      continue;
    }
    const std::string file = KeyFileName(**found);
    // A write closes each key of a user's hive it passes to other accounts again (one an earlier
    // version left open), through the folder's own handle.
    Result<FileHandle> child =
        create ? MakeChild(
                     dir.fd(), file, folder / file,
                     FilesOf(cur.hive_folder, cur.components.empty() ? **found : cur.components[0]))
               : OpenChild(dir.fd(), file, folder / file);
    if (!child) return child.error();
    cur.components.push_back(**found);
    dir = std::move(*child);
    // `open_link` spares the last name only; links earlier in the path are still followed.
    if (last && options.open_link) break;
    Result<std::optional<std::string>> target = LinkTarget(dir.fd(), cur.Folder());
    if (!target) return target.error();
    if (*target) {
      Result<Resolved> jumped = ResolveKernel(**target, hops);
      if (!jumped) return jumped.error();
      // The remaining names continue below the target: if A links to \REGISTRY\USER\X, then A\B
      // goes on to look for B under X in the users hive.
      cur = std::move(jumped->w);
      // The target is a hive root that was never written. It has no children, so a further name
      // cannot be found; as the last name it resolves, with `dir` left empty.
      if (!jumped->dir) {
        if (!last) return KeyNotFound(cur, rel[i + 1]);
        return out;
      }
      dir = std::move(*jumped->dir);
    }
  }
  out.dir = std::move(dir);
  return out;
}

// Writers of one hive take turns. Each user's hive under HKU has its own lock inside it, owned by
// the user, so a user's process never needs to write in the folder shared by all hives, and no
// other account can open (and hold) it.
Result<TableLock> HiveLock(const Context& ctx, const RegKey& key) {
  const path& hive_folder = RegKeyAccess::hive_folder(key);
  const std::vector<std::string>& components = RegKeyAccess::components(key);
  // Keys under the same first component share one lock, so different users' writers do not wait
  // for each other. The HKU root itself has no component and uses the lock of the hive folder
  // below.
  if (InUsersHive(hive_folder) && !components.empty()) {
    const std::string file = KeyFileName(components[0]);
    Result<FileHandle> hive = OpenHive(hive_folder, true);
    if (!hive) return hive.error();
    const HiveFiles files = FilesOf(hive_folder, components[0]);
    // The user's folder has to exist before a lock can be placed in it. The lock's leading dot
    // keeps it apart from encoded names.
    Result<FileHandle> user = MakeChild(hive->fd(), file, hive_folder / file, files);
    if (!user) return user.error();
    return TableLock::AcquireAt(ctx, user->fd(), ".hive.lock", hive_folder / file / ".hive.lock",
                                files.owner);
  }
  return TableLock::Acquire(ctx, hive_folder);
}

std::string ValueText(const RegKey& key, std::string_view name) {
  return key.PathText() + "\\" + std::string(name);
}

}  // namespace

path FolderOf(const path& hive_folder, const std::vector<std::string>& components) {
  path folder = hive_folder;
  for (const std::string& c : components) folder /= KeyFileName(c);
  return folder;
}

Result<std::vector<std::string>> SplitKeyPath(std::string_view subkey) {
  std::vector<std::string> parts;
  // An empty path means the base key itself; in the loop it would be refused as an empty name.
  if (subkey.empty()) return parts;
  if (subkey.ends_with('\\')) subkey.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t end = subkey.find('\\', start);
    // Splitting "A\B\" gives {"A", "B"}, while "\A" and "A\\B" fail with 87 because a part is
    // empty. So does a lone "\", which is empty once its trailing "\" is dropped.
    std::string_view part = subkey.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || Utf16Length(part) > kMaxKeyNameUnits) {
      return Error::Win(win::kErrorInvalidParameter,
                        "invalid registry key path \"" + std::string(subkey) + "\"");
    }
    if (KeyFileName(part).size() > kMaxFileNameBytes) {
      return Error::Win(win::kErrorFilenameExcedRange, "registry key name too long for this store");
    }
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

Result<RegKey> Resolve(const Context& ctx, const RegKey& base, std::string_view subkey,
                       const RegOpenOptions& options, bool create, bool link_last, bool* created) {
  if (created != nullptr) *created = false;
  Result<std::vector<std::string>> rel = SplitKeyPath(subkey);
  if (!rel) return rel.error();
  // Comes before the lock because HiveLock makes the user's folder if it is absent, which would
  // bring back a deleted key directly under HKU.
  if (Status s = CheckExists(base); !s) return s.error();
  // Creation holds the hive's writer lock so that "Foo" and "FOO" made at once end as one key.
  std::optional<TableLock> lock;
  // Declared outside the branch so that the lock is held until the walk is over.
  if (create) {
    Result<TableLock> acquired = HiveLock(ctx, base);
    if (!acquired) return acquired.error();
    lock.emplace(std::move(*acquired));
  }
  int hops = 0;
  Result<Resolved> r =
      ResolveFrom(FromKey(base), std::move(*rel), options, create, link_last, created, hops);
  if (!r) return r.error();
  Walker& w = r->w;
  // The open folder is dropped here and only names are kept.
  return RegKeyAccess::Make(w.hive, std::move(w.hive_folder), std::move(w.root_name), w.root_depth,
                            std::move(w.components), options.access);
}

Status CheckExists(const RegKey& key) {
  Result<std::optional<FileHandle>> dir = ExistingKeyFolder(key);
  if (!dir) return dir.error();
  return OkStatus();
}

// Opens an existing value of an existing key (2 when either is missing).
Status OpenExistingValue(const RegKey& key, std::string_view name, const std::string& text,
                         OpenedValue& opened) {
  Result<std::optional<FileHandle>> dir = ExistingKeyFolder(key);
  if (!dir) return dir.error();
  // A root that was never written has no values; a deleted key has already returned 1018 above.
  if (!*dir) return Error::Win(win::kErrorFileNotFound, "registry value not found: " + text);
  return OpenValueIn((*dir)->fd(), key.Folder(), name, text, opened);
}

Result<RegValue> ReadValue(const RegKey& key, std::string_view name, size_t cap) {
  const std::string text = ValueText(key, name);
  OpenedValue opened;
  if (Status s = OpenExistingValue(key, name, text, opened); !s) return s.error();
  return ReadOpenedValue(opened, cap, text, key.Folder());
}

Result<RegValueSize> ReadValueSize(const RegKey& key, std::string_view name) {
  const std::string text = ValueText(key, name);
  OpenedValue opened;
  if (Status s = OpenExistingValue(key, name, text, opened); !s) return s.error();
  // Opening the value already yields its type and size, so ReadOpenedValue is not needed.
  return RegValueSize{opened.type, opened.bytes};
}

Status WriteValue(const Context& ctx, const RegKey& key, std::string_view name,
                  const RegValue& value) {
  if (Status s = CheckValueName(name); !s) return s;
  if (value.data.size() > kRegMaxValueBytes) {
    return Error::Win(win::kErrorInvalidParameter,
                      "registry value larger than " + std::to_string(kRegMaxValueBytes) + " bytes");
  }
  Result<TableLock> lock = HiveLock(ctx, key);
  if (!lock) return lock.error();
  // Checked under the lock, which RemoveKey takes too, so the answer still holds when the value is
  // written.
  if (Status s = CheckExists(key); !s) return s;
  // The first value written to a hive root makes its folder; any other key must already have one.
  Result<FileHandle> dir = OpenKeyFolder(key, /*create_root=*/IsHiveRoot(key));
  if (!dir) return dir.error();
  Result<std::optional<std::string>> found = Find(dir->fd(), name, Kind::kValue, key.Folder());
  if (!found) return found.error();
  // File layout: the type in four bytes, lowest first, then the data. Type 4 with data 2A 00 00 00
  // is stored as 04 00 00 00 2A 00 00 00.
  std::string bytes(4 + value.data.size(), '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value.type >> (8 * i));
  std::copy(value.data.begin(), value.data.end(), bytes.begin() + 4);
  // An existing value keeps the case of its name, as on Windows.
  const std::string file = ValueFileName(found->value_or(std::string(name)));
  const std::vector<std::string>& components = RegKeyAccess::components(key);
  const HiveFiles files = FilesOf(RegKeyAccess::hive_folder(key),
                                  components.empty() ? std::string_view() : components[0]);
  // The file gets the hive's owner, so a value that root writes in a user's hive belongs to that
  // user.
  return WriteMachineFileAt(
      dir->fd(), file, bytes, key.Folder() / file,
      {.mode = static_cast<mode_t>(files.private_to_owner ? 0600 : 0644), .owner = files.owner});
}

Status RemoveValue(const Context& ctx, const RegKey& key, std::string_view name) {
  Result<TableLock> lock = HiveLock(ctx, key);
  if (!lock) return lock.error();
  Result<std::optional<FileHandle>> dir = ExistingKeyFolder(key);
  if (!dir) return dir.error();
  const std::string text = ValueText(key, name);
  if (!*dir) return Error::Win(win::kErrorFileNotFound, "registry value not found: " + text);
  Result<std::optional<std::string>> found = Find((*dir)->fd(), name, Kind::kValue, key.Folder());
  if (!found) return found.error();
  if (!*found) return Error::Win(win::kErrorFileNotFound, "registry value not found: " + text);
  // Uses the stored spelling: removing "foo" deletes the file made for "Foo".
  const std::string file = ValueFileName(**found);
  if (::unlinkat((*dir)->fd(), file.c_str(), 0) != 0) {
    return fs::ErrnoError(errno, "delete registry value", key.Folder() / file);
  }
  return OkStatus();
}

Status RemoveKey(const Context& ctx, const RegKey& parent, std::string_view subkey, bool tree) {
  RegOpenOptions options;
  options.open_link = true;  // deleting a link key deletes the link, not its target
  Result<RegKey> key = Resolve(ctx, parent, subkey, options, false, false, nullptr);
  if (!key) return key.error();
  // Must precede `above.back()`: the root may have no components at all, and back() on an empty
  // vector is undefined.
  if (IsHiveRoot(*key)) {
    return Error::Win(win::kErrorAccessDenied, "a hive root cannot be deleted: " + key->PathText());
  }
  // Taken for the resolved key and not for `parent`, since a link on the way may have led into
  // another hive.
  Result<TableLock> lock = HiveLock(ctx, *key);
  if (!lock) return lock.error();
  std::vector<std::string> above = RegKeyAccess::components(*key);
  const std::string file = KeyFileName(above.back());
  above.pop_back();
  // Resolve found the key without a lock, so a folder missing now was removed in between and is
  // reported as 1018.
  auto gone = [&](const Error& err) -> Error {
    if (!fs::IsNotFound(err)) return err;
    return Error::Win(win::kErrorKeyDeleted, "registry key was deleted: " + key->PathText());
  };
  Result<FileHandle> container = OpenFolder(RegKeyAccess::hive_folder(*key), above);
  if (!container) return gone(container.error());
  Result<FileHandle> dir = OpenChild(container->fd(), file, key->Folder());
  if (!dir) return gone(dir.error());
  // Only subkeys stand in the way; a key that still has values is removed with them. The lock
  // keeps Resolve from creating a subkey in this hive between the check and the rename.
  if (!tree) {
    Result<std::vector<std::string>> children = List(dir->fd(), Kind::kKey, key->Folder());
    if (!children) return children.error();
    if (!children->empty()) {
      return Error::Win(win::kErrorAccessDenied, "registry key has subkeys: " + key->PathText());
    }
  }
  dir->Reset();
  // Out of sight in one rename, then removed at leisure: readers never see half a key.
  const path registry = RegistryFolder();
  FileHandle trash_folder(
      ::open(registry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!trash_folder.valid()) return fs::ErrnoError(errno, "open", registry);
  // Gives names like ".trash-4321-0"; the leading dot cannot clash with an encoded name.
  const std::string trash =
      ".trash-" + std::to_string(::getpid()) + "-" + std::to_string(trash_counter.fetch_add(1));
  // Works by name relative to the two open folders. A reader that already has the key's folder
  // open keeps its descriptor across the rename.
  if (::renameat(container->fd(), file.c_str(), trash_folder.fd(), trash.c_str()) != 0) {
    return fs::ErrnoError2(errno, "delete registry key", key->Folder(), registry / trash);
  }
  // The key is already gone from its parent; a trash folder left behind is only litter.
  (void)RemoveTreeAt(trash_folder.fd(), trash, registry / trash);
  return OkStatus();
}

Result<std::vector<std::string>> ListSubkeys(const RegKey& key) {
  Result<std::optional<FileHandle>> dir = ExistingKeyFolder(key);
  if (!dir) return dir.error();
  // A root that was never written lists as empty rather than failing; ListValues does the same.
  if (!*dir) return std::vector<std::string>();
  return List((*dir)->fd(), Kind::kKey, key.Folder());
}

Result<std::vector<std::string>> ListValues(const RegKey& key) {
  Result<std::optional<FileHandle>> dir = ExistingKeyFolder(key);
  if (!dir) return dir.error();
  if (!*dir) return std::vector<std::string>();
  return List((*dir)->fd(), Kind::kValue, key.Folder());
}

Result<WallTime> LastWriteTime(const RegKey& key) {
  Result<std::optional<FileHandle>> dir = ExistingKeyFolder(key);
  if (!dir) return dir.error();
  if (!*dir) return WallTime();
  struct stat st;
  // A folder's modification time moves when entries directly inside it are added, removed or
  // renamed, not when something deeper changes.
  if (::fstat((*dir)->fd(), &st) != 0) return fs::ErrnoError(errno, "stat", key.Folder());
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Checks the form only, not whether the target exists. "HKLM\SOFTWARE\Foo" becomes
// "\REGISTRY\MACHINE\SOFTWARE\Foo"; a target already in kernel form is returned unchanged.
Result<std::string> KernelLinkTarget(std::string_view target) {
  if (target.starts_with('\\')) {
    Result<std::vector<std::string>> parts = SplitKeyPath(target.substr(1));
    // Accepts the same two prefixes as ResolveKernel, so a target refused there for its prefix is
    // refused here before it is stored.
    if (parts && parts->size() >= 2 && Is((*parts)[0], "REGISTRY") &&
        (Is((*parts)[1], "MACHINE") || Is((*parts)[1], "USER"))) {
      return std::string(target);
    }
    return Error::Win(win::kErrorInvalidParameter,
                      "invalid registry link target " + std::string(target));
  }
  Result<RegKeyPath> parsed = ParseRegKeyPath(target);
  if (!parsed) return parsed.error();
  RegKey root = RegKey::Root(parsed->hive);
  std::string text =
      RegKeyAccess::hive(root) == Hive::kLocalMachine ? "\\REGISTRY\\MACHINE" : "\\REGISTRY\\USER";
  // A root that sits below the top of its hive has components of its own. They must be spelled
  // out, because the kernel form knows only MACHINE and USER.
  for (const std::string& c : RegKeyAccess::components(root)) text.append("\\").append(c);
  if (!parsed->subkey.empty()) text.append("\\").append(parsed->subkey);
  return text;
}

}  // namespace reg_core
}  // namespace vantora::platform
