/*
 * Puts the checks in front of the registry operations and leaves the work on disk to reg_core. A
 * call first tests the handle, and for value and enumeration calls the right it was opened with,
 * then passes the fault shim, and only then touches the stored data. Opening, creating and
 * deleting keys also test folder permissions. Forms without a context make a bounded one and run
 * the same path as those with one. A key carries its hive folder and stored components, from which
 * both its display path and its disk folder are derived.
 */
#include "client/runtime/platform/registry/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/registry/machine_guid.h"
#include "client/runtime/platform/registry/reg_core.h"
#include "client/runtime/platform/registry/reg_patch.h"

namespace vantora::platform {
namespace {

// These two masks sort access bits into folder reads and folder writes. Bits in neither, such as
// 0x00020000 within kKeyRead, ask nothing of the folder, so kKeyRead (0x00020019) needs read and
// search only.
constexpr uint32_t kReadRights = kKeyQueryValue | kKeyEnumerateSubKeys | kKeyNotify;
constexpr uint32_t kWriteRights = kKeySetValue | kKeyCreateSubKey | kKeyCreateLink | kKeyDelete;

// Joins the key's path and a subkey or value name, spelled as the caller gave it. An empty name,
// as for a key's default value, leaves the key path alone, with no trailing backslash.
std::string SubjectOf(const RegKey& key, std::string_view subkey) {
  std::string text = key.PathText();
  if (!subkey.empty()) text.append("\\").append(subkey);
  return text;
}

Status Shim(std::string_view op, const std::string& subject) {
  return FaultPoint(op, subject, ApplyRegistryPatch);
}

Status CheckHandle(const RegKey& key) {
  if (!key.IsOpen()) return Error::Win(win::kErrorInvalidHandle, "registry key handle is closed");
  return OkStatus();
}

Status CheckRight(const RegKey& key, uint32_t right, std::string_view what) {
  // The closed test comes first so that a default-constructed key, whose access is 0, reports 6
  // rather than 5.
  if (Status s = CheckHandle(key); !s) return s;
  // One shared bit is enough to pass, so callers give a single right at a time; with a combined
  // mask, holding any part of it would do.
  if ((key.access() & right) == 0) {
    return Error::Win(win::kErrorAccessDenied,
                      key.PathText() + ": the handle was not opened for " + std::string(what));
  }
  return OkStatus();
}

// The folder's permissions decide whether this process may have the rights it asks for, as a
// key's security descriptor does on Windows. A hive root that does not exist yet is checked at
// the nearest folder that does.
Status CheckFolderRights(const RegKey& key, uint32_t access) {
  int mode = 0;
  // Search permission (X_OK) goes with both kinds, since a folder's entries cannot be reached
  // without it. kKeyAllAccess has bits from both masks and so asks for read, write and search.
  if (access & kReadRights) mode |= R_OK | X_OK;
  if (access & kWriteRights) mode |= W_OK | X_OK;
  if (mode == 0) return OkStatus();
  std::filesystem::path folder = key.Folder();
  struct stat st;
  // Climbs while lstat fails, which also happens when a folder above may not be searched. For a
  // key inside another user's closed hive it stops at that hive's folder, and the test below then
  // refuses access. The root folder is its own parent, which ends the climb.
  while (::lstat(folder.c_str(), &st) != 0 && folder.has_parent_path() &&
         folder != folder.parent_path()) {
    folder = folder.parent_path();
  }
  // AT_EACCESS tests the effective user, the one file operations run as; plain access() would use
  // the real user. Only EACCES is turned into code 5 here.
  if (::faccessat(AT_FDCWD, folder.c_str(), mode, AT_EACCESS) != 0 && errno == EACCES) {
    return Error::Win(win::kErrorAccessDenied, "access denied to registry key " + key.PathText());
  }
  return OkStatus();
}

// Windows always has MachineGuid; the first look at HKLM in a process puts it there when absent.
void SeedOnFirstUse(const RegKey& key) {
  if (RegKeyAccess::hive(key) == Hive::kLocalMachine) EnsureMachineGuidSeeded();
}

// Shared by opening and creating. The parent only has to be open: its own access mask is not
// looked at, and the rights asked for are tested against the folder of the resulting key.
// `created` may be null when `create` is false, as OpenKey passes it.
Result<RegKey> Open(const Context& ctx, const RegKey& parent, std::string_view subkey,
                    const RegOpenOptions& options, bool create, bool link, bool* created) {
  if (Status s = CheckHandle(parent); !s) return s.error();
  SeedOnFirstUse(parent);
  const std::string subject = SubjectOf(parent, subkey);
  // The shim runs before Resolve, so an injected failure leaves no key behind.
  if (Status s = Shim(create ? "registry.create_key" : "registry.open_key", subject); !s) {
    return s.error();
  }
  Result<RegKey> key = reg_core::Resolve(ctx, parent, subkey, options, create, link, created);
  if (!key) return key;
  // Has to follow Resolve, because the folder to test is that of the resolved key, which can
  // differ from parent plus subkey, for instance through a link or the 32-bit view.
  if (Status s = CheckFolderRights(*key, options.access); !s) return s.error();
  return key;
}

}  // namespace

RegKey RegKey::Root(Hive hive) {
  const std::filesystem::path registry = RegistryFolder();
  switch (hive) {
    case Hive::kLocalMachine:
      return RegKeyAccess::Make(hive, registry / "HKLM", "HKLM", 0, {}, kKeyAllAccess);
    case Hive::kUsers:
      return RegKeyAccess::Make(hive, registry / "HKU", "HKU", 0, {}, kKeyAllAccess);
    case Hive::kCurrentUser:
      // HKCU shares the HKU folder, with the user's SID as first component. Depth 1 hides that SID
      // from PathText, while Folder still includes it.
      return RegKeyAccess::Make(hive, registry / "HKU", "HKCU", 1, {ProcessUserSid().ToString()},
                                kKeyAllAccess);
  }
  // Reached only for a value outside the enum. The key returned is closed, so operations on it
  // give code 6.
  return {};
}

std::string RegKey::PathText() const {
  std::string text = root_name_;
  // Starting at root_depth_ turns the HKCU components {"S-1-5-18", "Software"} into
  // "HKCU\Software". Under HKU the depth is 0, so the SID shows.
  for (size_t i = root_depth_; i < components_.size(); ++i) {
    text.append("\\").append(components_[i]);
  }
  return text;
}

std::filesystem::path RegKey::Folder() const {
  return reg_core::FolderOf(hive_folder_, components_);
}

std::filesystem::path RegistryFolder() { return MachinePath("registry"); }

Result<RegKeyPath> ParseRegKeyPath(std::string_view text) {
  size_t sep = text.find('\\');
  const std::string head = strings::AsciiUpper(text.substr(0, sep));
  // Without a backslash the whole text is the hive and the rest is empty. The npos case needs its
  // own branch because npos + 1 wraps to 0 and would copy the full text. "hklm\Software\X" gives
  // HKLM and "Software\X": only the hive name is upper-cased.
  std::string rest(sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1));
  if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE") return RegKeyPath{Hive::kLocalMachine, rest};
  if (head == "HKCU" || head == "HKEY_CURRENT_USER") return RegKeyPath{Hive::kCurrentUser, rest};
  if (head == "HKU" || head == "HKEY_USERS") return RegKeyPath{Hive::kUsers, rest};
  return Error::Win(win::kErrorInvalidParameter,
                    "unknown registry hive in \"" + std::string(text) + "\"");
}

Result<RegKey> OpenKey(const RegKey& parent, std::string_view subkey,
                       const RegOpenOptions& options) {
  // Opening takes no lock, so this context never has to end.
  return Open(Context::Background(), parent, subkey, options, false, false, nullptr);
}

Result<RegKey> OpenKey(Hive hive, std::string_view subkey, const RegOpenOptions& options) {
  return OpenKey(RegKey::Root(hive), subkey, options);
}

Result<RegCreated> CreateKey(const Context& ctx, const RegKey& parent, std::string_view subkey,
                             const RegOpenOptions& options, bool link) {
  RegCreated out;
  // Open writes the created flag straight into the result; the key is moved in afterwards, as
  // RegKey cannot be copied.
  Result<RegKey> key = Open(ctx, parent, subkey, options, true, link, &out.created);
  if (!key) return key.error();
  out.key = std::move(*key);
  return out;
}

Result<RegCreated> CreateKey(const RegKey& parent, std::string_view subkey,
                             const RegOpenOptions& options, bool link) {
  // `bounded` has to outlive the call, since its context is passed by reference. The other forms
  // without a context follow the same pattern.
  ScopedContext bounded = DefaultLockContext();
  return CreateKey(bounded.ctx, parent, subkey, options, link);
}

Result<RegCreated> CreateKey(const Context& ctx, Hive hive, std::string_view subkey,
                             const RegOpenOptions& options) {
  return CreateKey(ctx, RegKey::Root(hive), subkey, options);
}

Result<RegCreated> CreateKey(Hive hive, std::string_view subkey, const RegOpenOptions& options) {
  return CreateKey(RegKey::Root(hive), subkey, options);
}

Status CreateLinkKey(const Context& ctx, const RegKey& parent, std::string_view subkey,
                     std::string_view target) {
  // The target is converted first, so a bad one fails before any key is made.
  Result<std::string> kernel = reg_core::KernelLinkTarget(target);
  if (!kernel) return kernel.error();
  // open_link makes the returned handle the link key itself. Without it the value below could be
  // written to the key the link points to.
  RegOpenOptions options{.access = kKeyAllAccess | kKeyCreateLink, .open_link = true};
  Result<RegCreated> created = CreateKey(ctx, parent, subkey, options, /*link=*/true);
  if (!created) return created.error();
  // Goes through the public SetValue, so making a link passes the shim twice: as
  // registry.create_key, then as registry.set_value. If this step fails, the key just created
  // stays.
  return SetValue(ctx, created->key, "SymbolicLinkValue", RegValue::Link(*kernel));
}

Status CreateLinkKey(const RegKey& parent, std::string_view subkey, std::string_view target) {
  ScopedContext bounded = DefaultLockContext();
  return CreateLinkKey(bounded.ctx, parent, subkey, target);
}

Result<RegValue> QueryValue(const RegKey& key, std::string_view name, size_t cap) {
  if (Status s = CheckRight(key, kKeyQueryValue, "querying values"); !s) return s.error();
  // A failed rights check returns before the shim, so such a call does not reach the fault rules.
  if (Status s = Shim("registry.query_value", SubjectOf(key, name)); !s) return s.error();
  return reg_core::ReadValue(key, name, cap);
}

Result<RegValueSize> QueryValueSize(const RegKey& key, std::string_view name) {
  if (Status s = CheckRight(key, kKeyQueryValue, "querying values"); !s) return s.error();
  // Uses the same operation name as QueryValue, so a rule for registry.query_value covers size
  // queries too.
  if (Status s = Shim("registry.query_value", SubjectOf(key, name)); !s) return s.error();
  return reg_core::ReadValueSize(key, name);
}

Status SetValue(const Context& ctx, const RegKey& key, std::string_view name,
                const RegValue& value) {
  if (Status s = CheckRight(key, kKeySetValue, "setting values"); !s) return s;
  if (Status s = Shim("registry.set_value", SubjectOf(key, name)); !s) return s;
  return reg_core::WriteValue(ctx, key, name, value);
}

Status SetValue(const RegKey& key, std::string_view name, const RegValue& value) {
  ScopedContext bounded = DefaultLockContext();
  return SetValue(bounded.ctx, key, name, value);
}

Status DeleteValue(const Context& ctx, const RegKey& key, std::string_view name) {
  if (Status s = CheckRight(key, kKeySetValue, "deleting values"); !s) return s;
  if (Status s = Shim("registry.delete_value", SubjectOf(key, name)); !s) return s;
  return reg_core::RemoveValue(ctx, key, name);
}

Status DeleteValue(const RegKey& key, std::string_view name) {
  ScopedContext bounded = DefaultLockContext();
  return DeleteValue(bounded.ctx, key, name);
}

namespace {

Status Delete(const Context& ctx, const RegKey& parent, std::string_view subkey, bool tree) {
  if (Status s = CheckHandle(parent); !s) return s;
  if (Status s = Shim("registry.delete_key", SubjectOf(parent, subkey)); !s) return s;
  // kKeyCreateSubKey stands for write and search on the parent's folder, which removing an entry
  // from it requires. The parent handle's own access mask is not consulted.
  if (Status s = CheckFolderRights(parent, kKeyCreateSubKey); !s) return s;
  return reg_core::RemoveKey(ctx, parent, subkey, tree);
}

}  // namespace

Status DeleteKey(const Context& ctx, const RegKey& parent, std::string_view subkey) {
  return Delete(ctx, parent, subkey, false);
}

Status DeleteKey(const RegKey& parent, std::string_view subkey) {
  ScopedContext bounded = DefaultLockContext();
  return Delete(bounded.ctx, parent, subkey, false);
}

Status DeleteTree(const Context& ctx, const RegKey& parent, std::string_view subkey) {
  return Delete(ctx, parent, subkey, true);
}

Status DeleteTree(const RegKey& parent, std::string_view subkey) {
  ScopedContext bounded = DefaultLockContext();
  return Delete(bounded.ctx, parent, subkey, true);
}

Result<std::string> EnumSubkey(const RegKey& key, uint32_t index) {
  if (Status s = CheckRight(key, kKeyEnumerateSubKeys, "enumerating subkeys"); !s) {
    return s.error();
  }
  if (Status s = Shim("registry.enum_subkey", key.PathText()); !s) return s.error();
  // The list is built anew on each call. With subkeys A, B, C, deleting A after reading index 0
  // moves B to 0, so index 1 then gives C and B is missed. To delete while walking, keep asking
  // for index 0 or go from the highest index down.
  Result<std::vector<std::string>> names = reg_core::ListSubkeys(key);
  if (!names) return names.error();
  if (index >= names->size()) {
    return Error::Win(win::kErrorNoMoreItems, "no more subkeys of " + key.PathText());
  }
  return std::move((*names)[index]);
}

Result<RegEnumValue> EnumValue(const RegKey& key, uint32_t index, size_t cap) {
  if (Status s = CheckRight(key, kKeyQueryValue, "enumerating values"); !s) return s.error();
  if (Status s = Shim("registry.enum_value", key.PathText()); !s) return s.error();
  Result<std::vector<std::string>> names = reg_core::ListValues(key);
  if (!names) return names.error();
  if (index >= names->size()) {
    return Error::Win(win::kErrorNoMoreItems, "no more values of " + key.PathText());
  }
  RegEnumValue out;
  out.name = std::move((*names)[index]);
  // Reads through reg_core rather than QueryValue, so one enumeration step passes the shim once.
  // If the read fails, for example on data over the cap, the call returns that error and does not
  // move on to the next value.
  Result<RegValue> value = reg_core::ReadValue(key, out.name, cap);
  if (!value) return value.error();
  out.value = std::move(*value);
  return out;
}

Result<RegKeyInfo> QueryInfoKey(const RegKey& key) {
  // The query right alone is enough, even though subkeys are counted too.
  if (Status s = CheckRight(key, kKeyQueryValue, "querying key information"); !s) {
    return s.error();
  }
  if (Status s = Shim("registry.query_info_key", key.PathText()); !s) return s.error();
  Result<std::vector<std::string>> subkeys = reg_core::ListSubkeys(key);
  if (!subkeys) return subkeys.error();
  Result<std::vector<std::string>> values = reg_core::ListValues(key);
  if (!values) return values.error();
  RegKeyInfo info;
  info.subkeys = static_cast<uint32_t>(subkeys->size());
  info.values = static_cast<uint32_t>(values->size());
  for (const std::string& name : *subkeys) {
    // Names are held as UTF-8 but measured in UTF-16 units: "тест" counts as 4, not its 8 bytes.
    info.max_subkey_len = std::max<uint32_t>(info.max_subkey_len, Utf16Length(name));
  }
  for (const std::string& name : *values) {
    info.max_value_name_len = std::max<uint32_t>(info.max_value_name_len, Utf16Length(name));
    // A value removed meanwhile simply does not count.
    if (Result<RegValueSize> size = reg_core::ReadValueSize(key, name)) {
      info.max_value_len = std::max<uint32_t>(info.max_value_len, size->bytes);
    }
  }
  // A failure here is not passed on; last_write then keeps its default value.
  if (Result<WallTime> written = reg_core::LastWriteTime(key)) info.last_write = *written;
  return info;
}

Status CloseKey(RegKey& key) {
  if (Status s = CheckHandle(key); !s) return s;
  // The path is taken while the key is still open, for use as the shim's subject after the close.
  const std::string subject = key.PathText();
  // Closing comes before the shim, so an injected failure still leaves the key closed. A second
  // CloseKey on it gives code 6.
  RegKeyAccess::Close(key);
  return Shim("registry.close_key", subject);
}

}  // namespace vantora::platform
