// The registry's form on disk: key and value names as file names, and the folders and value
// files of a hive reached by descriptor. Every step is an openat without following links from
// the folder before it, so a link planted in a hive that its user owns never leads a writer
// (root) out of the hive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/registry/reg_value.h"

namespace vantora::platform::reg_store {

using path = std::filesystem::path;

// Key folders and value files carry the name percent-encoded where a file name cannot hold it
// ('/', control bytes, '%' itself) and where it would collide with our own files (a leading '.',
// and a leading '@', which starts every value file).
std::string KeyFileName(std::string_view name);
std::string ValueFileName(std::string_view name);

enum class Kind { kKey, kValue };

// Names of one kind in the open folder, decoded, in case-insensitive order.
Result<std::vector<std::string>> List(int dirfd, Kind kind, const path& shown);

// The stored name of the entry matching `name` ignoring case, or nothing. A link is neither a
// key nor a value.
Result<std::optional<std::string>> Find(int dirfd, std::string_view name, Kind kind,
                                        const path& shown);

// True for the folder that holds the users' hives (HKU).
bool InUsersHive(const path& hive_folder);

// A user's hive belongs to the user, as on Windows: the account that folders root makes in the
// hive `first` (the SID under HKU) are handed to, so the user's own processes can write there.
std::optional<uid_t> HiveOwner(const path& hive_folder, std::string_view first);

// Who may reach the folders and files of the hive `first` below `hive_folder`. A user's hive
// (HKU\<sid>) is its owner's and the system's only, as Windows keeps a user's hive from other
// users: folders 0700, value files 0600, whoever makes them, and what root makes there is handed
// to the user. The machine's keys are readable by every account (0755, 0644) and root's.
struct HiveFiles {
  std::optional<uid_t> owner;
  bool private_to_owner = false;
};
HiveFiles FilesOf(const path& hive_folder, std::string_view first);

// Opens the key folder `file` in `parent`; a link or anything else that is not a folder is
// refused.
Result<FileHandle> OpenChild(int parent, const std::string& file, const path& shown);

// Makes the key folder `file` in `parent` (or opens the one made meanwhile). A folder this call
// made is handed to `files.owner` through its own descriptor, never by a path through the hive.
// In a private hive a folder found open to other accounts (made so by an earlier version) is
// closed to them, through the same descriptor.
Result<FileHandle> MakeChild(int parent, const std::string& file, const path& shown,
                             const HiveFiles& files);

// Opens (with `create`, makes) a hive folder itself: it lies in folders only the machine's owner
// writes.
Result<FileHandle> OpenHive(const path& hive_folder, bool create);

// Opens the folder of `components` below `hive_folder`, one component at a time. With `create`
// the hive folder and the first `create_depth` components are made when missing.
Result<FileHandle> OpenFolder(const path& hive_folder, const std::vector<std::string>& components,
                              bool create = false, size_t create_depth = 0);

// A value file opened for reading, with its type and data size.
struct OpenedValue {
  FileHandle file;
  uint32_t type = 0;
  size_t bytes = 0;
};

// Opens the value `name` in the open key folder `dirfd`; `text` names it in errors.
Status OpenValueIn(int dirfd, const path& folder, std::string_view name, const std::string& text,
                   OpenedValue& out);

// Reads the opened value's data, never more than `cap` bytes (234 beyond).
Result<RegValue> ReadOpenedValue(OpenedValue& opened, size_t cap, const std::string& text,
                                 const path& folder);

// Removes `name` in `dirfd` and everything below it, one descriptor at a time: a folder swapped
// for a link meanwhile is removed as the link it has become, never followed.
Status RemoveTreeAt(int dirfd, const std::string& name, const path& shown);

}  // namespace vantora::platform::reg_store
