/*
 * Collects candidate per-user data folders from two environment variables and the known-folder
 * lookup, and separately prepares a named folder under a base the caller chooses. Both parts clean
 * their paths the same way, so one folder written with and without a trailing separator comes out
 * as one path.
 */
#include <algorithm>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/filesec/data_folder.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::platform {
namespace {

// The path without "." and ".." steps and without a trailing separator.
std::filesystem::path Clean(const std::filesystem::path& path) {
  std::filesystem::path clean = path.lexically_normal();
  // "/a/b/" normalizes to a path with an empty file name and becomes "/a/b"; the root "/" has no
  // relative part and stays as it is.
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean;
}

}  // namespace

std::vector<std::filesystem::path> UserAppDataFolders() {
  std::vector<std::filesystem::path> folders;
  auto add = [&folders](const std::filesystem::path& folder) {
    const std::filesystem::path clean = Clean(folder);
    // The first mention keeps its place, so the list stays in lookup order.
    if (std::find(folders.begin(), folders.end(), clean) == folders.end()) {
      folders.push_back(clean);
    }
  };
  for (std::string_view variable : {"LOCALAPPDATA", "APPDATA"}) {
    // A relative value would put the files wherever the current folder happens to be.
    std::optional<std::string> value = GetEnvironmentVariable(variable);
    if (value && std::filesystem::path(*value).is_absolute()) {
      add(*value);
    }
  }
  // A failed lookup adds nothing, so the list can be empty.
  if (Result<std::filesystem::path> local = KnownFolder(KnownFolderId::kLocalAppData)) add(*local);
  return folders;
}

Result<std::filesystem::path> UserFolderIn(const std::filesystem::path& base,
                                           std::string_view name) {
  const std::filesystem::path leaf(name);
  // For "a/b" the file name is "b", which differs from the whole, so nested and absolute names
  // fail here. "." and ".." equal their own file names and need their own tests.
  if (name.empty() || leaf != leaf.filename() || name == "." || name == "..") {
    return Error::Win(win::kErrorInvalidParameter,
                      "user folder: not a plain name: \"" + std::string(name) + "\"");
  }
  // The base comes before the folder inside it, and an error there ends the call before the inner
  // folder is touched.
  Result<FileHandle> checked_base = EnsureUserFolder(base, UserFolderAccess::kKeepReaders);
  if (!checked_base) return checked_base.error();
  const std::filesystem::path folder = Clean(base) / leaf;
  Result<FileHandle> checked = EnsureUserFolder(folder, UserFolderAccess::kOwnerOnly);
  if (!checked) return checked.error();
  return folder;
}

}  // namespace vantora::platform
