// The registry port. On this platform the hives are folders under <machine root>/registry/:
// HKLM for the machine, HKU/<sid> per user (HKCU is HKU/<sid of the calling process's user>, and
// folders the service makes in a user's hive are handed to that user), one folder per key and
// one file per value (4-byte little-endian type, then the data bytes), each value replaced
// atomically. A user's hive is its user's and the system's only (folders 0700, value files
// 0600, made so by whoever writes there; a write closes again each folder of it that it passes
// through, one an earlier version left open too), so other accounts can neither open its keys
// through the port nor read its files on disk; the machine's keys are readable by every account.
// Names compare case-insensitively and keep the case they were created with.
//
// Every operation passes the fault shim as "registry.<op>" (open_key, create_key, query_value,
// set_value, delete_value, delete_key, enum_subkey, enum_value, query_info_key, close_key) with
// the key path ("HKLM\SOFTWARE\X") or value path ("HKLM\SOFTWARE\X\Name") as the subject;
// mutation patches are those of reg_patch.h.
//
// Writers of one hive take turns through a lock; the calls that change the registry wait for it
// until their context ends, and the forms without a context wait at most kDefaultLockWait.
//
// Outcomes callers branch on (Windows codes): 2 absent key or value, 5 access denied (the
// handle lacks the right, or the folder's permissions refuse it), 6 closed handle, 87 bad name,
// 234 value larger than the caller's cap, 259 end of an enumeration, 1018 key deleted while
// open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/registry/reg_value.h"

namespace vantora::platform {

enum class Hive { kLocalMachine, kCurrentUser, kUsers };

// Access rights as Windows defines them.
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyNotify = 0x0010;
inline constexpr uint32_t kKeyCreateLink = 0x0020;
inline constexpr uint32_t kKeyDelete = 0x00010000;
inline constexpr uint32_t kKeyRead = 0x00020019;
inline constexpr uint32_t kKeyWrite = 0x00020006;
inline constexpr uint32_t kKeyAllAccess = 0x000F003F;

// Beyond the file codes the port reports win::kErrorInvalidHandle, kErrorMoreData,
// kErrorNoMoreItems, kErrorKeyDeleted and kErrorRegistryCorrupt.

// Values larger than this are refused by SetValue (87); readers choose their own smaller cap.
inline constexpr size_t kRegMaxValueBytes = 1 << 20;
// The cap QueryValue applies unless the caller gives one.
inline constexpr size_t kRegDefaultReadCap = 65536;

// Which registry view a 64-bit process asks for: k32 redirects HKLM\SOFTWARE\<x> to
// HKLM\SOFTWARE\WOW6432Node\<x>; the default and k64 views are the plain keys.
enum class RegView { kDefault, k64, k32 };

struct RegOpenOptions {
  uint32_t access = kKeyRead;
  // Open a link key itself instead of the key it points to (last path element only).
  bool open_link = false;
  RegView view = RegView::kDefault;
};

// An open key, owned: it closes itself when destroyed (on Windows the key handle), so it moves
// and is never copied. Open the same key again for a second owner.
class RegKey {
 public:
  RegKey() = default;
  RegKey(RegKey&&) noexcept = default;
  RegKey& operator=(RegKey&&) noexcept = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() = default;
  // The predefined key of a hive, open with all access.
  static RegKey Root(Hive hive);

  bool IsOpen() const { return open_; }
  uint32_t access() const { return access_; }
  // "HKLM\SOFTWARE\Microsoft", "HKCU\Software\Vantora", "HKU\S-1-5-18".
  std::string PathText() const;
  // The key's folder on disk.
  std::filesystem::path Folder() const;

 private:
  friend struct RegKeyAccess;
  Hive hive_ = Hive::kLocalMachine;
  std::filesystem::path hive_folder_;
  std::string root_name_;
  // Leading components that belong to the hive root (the SID for HKCU).
  size_t root_depth_ = 0;
  // Key names as stored on disk, from the hive folder down.
  std::vector<std::string> components_;
  uint32_t access_ = 0;
  bool open_ = false;
};

// "HKLM\SOFTWARE\X" (also HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER, HKU, HKEY_USERS) into the
// hive and the path below it. Code 87 for an unknown hive.
struct RegKeyPath {
  Hive hive;
  std::string subkey;
};
Result<RegKeyPath> ParseRegKeyPath(std::string_view text);

Result<RegKey> OpenKey(const RegKey& parent, std::string_view subkey,
                       const RegOpenOptions& options = {});
Result<RegKey> OpenKey(Hive hive, std::string_view subkey, const RegOpenOptions& options = {});

struct RegCreated {
  RegKey key;
  bool created = false;  // false: the key existed (REG_OPENED_EXISTING_KEY)
};
// Opens the key, creating it and any missing parents. With `link` the last key is created as a
// link key: give it a REG_LINK value "SymbolicLinkValue" (or use CreateLinkKey).
Result<RegCreated> CreateKey(const Context& ctx, const RegKey& parent, std::string_view subkey,
                             const RegOpenOptions& options = {.access = kKeyAllAccess},
                             bool link = false);
Result<RegCreated> CreateKey(const RegKey& parent, std::string_view subkey,
                             const RegOpenOptions& options = {.access = kKeyAllAccess},
                             bool link = false);
Result<RegCreated> CreateKey(const Context& ctx, Hive hive, std::string_view subkey,
                             const RegOpenOptions& options = {.access = kKeyAllAccess});
Result<RegCreated> CreateKey(Hive hive, std::string_view subkey,
                             const RegOpenOptions& options = {.access = kKeyAllAccess});
// A link key at `subkey` pointing to `target` ("HKLM\SOFTWARE\T" or "\REGISTRY\MACHINE\...").
Status CreateLinkKey(const Context& ctx, const RegKey& parent, std::string_view subkey,
                     std::string_view target);
Status CreateLinkKey(const RegKey& parent, std::string_view subkey, std::string_view target);

// Reads a value; 234 when its data exceeds `cap` bytes (the file is never read beyond that).
Result<RegValue> QueryValue(const RegKey& key, std::string_view name,
                            size_t cap = kRegDefaultReadCap);
struct RegValueSize {
  uint32_t type = 0;
  size_t bytes = 0;
};
Result<RegValueSize> QueryValueSize(const RegKey& key, std::string_view name);

Status SetValue(const Context& ctx, const RegKey& key, std::string_view name,
                const RegValue& value);
Status SetValue(const RegKey& key, std::string_view name, const RegValue& value);
Status DeleteValue(const Context& ctx, const RegKey& key, std::string_view name);
Status DeleteValue(const RegKey& key, std::string_view name);

// Deletes a key that has no subkeys (5 when it has some), with its values.
Status DeleteKey(const Context& ctx, const RegKey& parent, std::string_view subkey);
Status DeleteKey(const RegKey& parent, std::string_view subkey);
// Deletes a key and everything below it.
Status DeleteTree(const Context& ctx, const RegKey& parent, std::string_view subkey);
Status DeleteTree(const RegKey& parent, std::string_view subkey);

// The index-th subkey name or value in name order (case-insensitive); 259 past the end. Each
// call looks at the key as it is now, so a walk sees changes made during it.
Result<std::string> EnumSubkey(const RegKey& key, uint32_t index);
struct RegEnumValue {
  std::string name;
  RegValue value;
};
Result<RegEnumValue> EnumValue(const RegKey& key, uint32_t index, size_t cap = kRegDefaultReadCap);

struct RegKeyInfo {
  uint32_t subkeys = 0;
  uint32_t max_subkey_len = 0;  // UTF-16 units
  uint32_t values = 0;
  uint32_t max_value_name_len = 0;  // UTF-16 units
  uint32_t max_value_len = 0;       // bytes
  WallTime last_write;
};
Result<RegKeyInfo> QueryInfoKey(const RegKey& key);

// Closes the handle; it is closed afterwards even when the close reports a failure.
Status CloseKey(RegKey& key);

// The registry folder, <machine root>/registry.
std::filesystem::path RegistryFolder();

}  // namespace vantora::platform
