// The registry's storage below the public port: path resolution, link keys and value files,
// without the fault shim or handle rights. Used by the port itself, by fault mutations (which
// stand for another party changing the registry) and by seeding. Keys are reached by descriptor
// from their hive's folder, one folder at a time, and a link on the way is refused: a user owns
// the folders of the user's hive, and root must never be led out of them. Writers wait for the
// hive's lock until their context ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::platform {

struct RegKeyAccess {
  static RegKey Make(Hive hive, std::filesystem::path hive_folder, std::string root_name,
                     size_t root_depth, std::vector<std::string> components, uint32_t access);
  static Hive hive(const RegKey& k) { return k.hive_; }
  static const std::filesystem::path& hive_folder(const RegKey& k) { return k.hive_folder_; }
  static const std::string& root_name(const RegKey& k) { return k.root_name_; }
  static size_t root_depth(const RegKey& k) { return k.root_depth_; }
  static const std::vector<std::string>& components(const RegKey& k) { return k.components_; }
  static void Close(RegKey& k) { k.open_ = false; }
};

namespace reg_core {

// The folder of a key: the hive folder, then each name encoded for the file system.
std::filesystem::path FolderOf(const std::filesystem::path& hive_folder,
                               const std::vector<std::string>& components);

// Splits "A\B\C" (a single trailing "\" allowed); 87 for empty names or names over 255 units.
Result<std::vector<std::string>> SplitKeyPath(std::string_view subkey);

// Resolves `subkey` below `base`, following link keys (all but the last one when `open_link`).
// With `create`, missing keys are made (the last one as a link key when `link_last`), under the
// hive's lock; `created` tells whether the last key was new. Folders root makes in a user's hive
// are handed to that user.
Result<RegKey> Resolve(const Context& ctx, const RegKey& base, std::string_view subkey,
                       const RegOpenOptions& options, bool create, bool link_last, bool* created);

// 1018 when the key's folder is gone (a hive root always exists).
Status CheckExists(const RegKey& key);

Result<RegValue> ReadValue(const RegKey& key, std::string_view name, size_t cap);
Result<RegValueSize> ReadValueSize(const RegKey& key, std::string_view name);
Status WriteValue(const Context& ctx, const RegKey& key, std::string_view name,
                  const RegValue& value);
Status RemoveValue(const Context& ctx, const RegKey& key, std::string_view name);
// Removes the key `subkey` below `parent`; without `tree`, 5 when it has subkeys.
Status RemoveKey(const Context& ctx, const RegKey& parent, std::string_view subkey, bool tree);

// Names in case-insensitive order.
Result<std::vector<std::string>> ListSubkeys(const RegKey& key);
Result<std::vector<std::string>> ListValues(const RegKey& key);

// When the key's folder last changed (a hive root never written: the epoch).
Result<WallTime> LastWriteTime(const RegKey& key);

// "\REGISTRY\MACHINE\..." or "HKLM\..." → the kernel form stored in a link value.
Result<std::string> KernelLinkTarget(std::string_view target);

}  // namespace reg_core
}  // namespace vantora::platform
