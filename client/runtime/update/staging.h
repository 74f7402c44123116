// The staging folder and its file operations. Everything the self-update writes lives in
// `update-staging` below the service's data root; the service downloads an installer there and
// a worker running as LocalSystem executes it, so nothing below it may be a link or an object
// another account controls. Every other part of the update uses these operations instead of
// plain file calls: the folder is made (or repaired) a real folder owned by LocalSystem or
// Administrators with a protected access list for those two only, anything else found under its
// name is moved aside, files are written through a temporary file and a rename, links are never
// followed, and small control files are read with a bound.
//
// Errors are plain codes; where a step says "the platform error" the port's error (with its
// Windows code, such as 2 for a missing file) is returned unchanged so callers can test it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::update {

// Protected access lists: full access for LocalSystem and Administrators only, nothing
// inherited; the folder's entries reach what is created inside it.
inline constexpr std::string_view kStagingFolderSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view kStagingFileSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

inline constexpr std::string_view kStagingFolderName = "update-staging";
inline constexpr std::string_view kUntrustedSuffix = ".untrusted-";

// Makes the folder (the staging folder, or `setup-temp` below it) safe: an untrusted object
// under its name is moved aside, the folder and missing parents are made, then secured.
Status protectUpdateDirectory(const std::filesystem::path& path);
// Moves whatever is at `path` aside to "<path>.untrusted-<16 hex digits>" unless it is a real
// folder owned by LocalSystem or Administrators; nothing there is success.
// "update_staging_unavailable", "update_staging_untrusted".
Status quarantineUntrustedDirectory(const std::filesystem::path& path);
// Applies the folder access list to an existing trusted folder and proves the result.
Status secureDirectory(const std::filesystem::path& path);
// Proves the folder trusted (owner, protected list of allow entries for the two principals
// only) without changing it: "update_staging_unavailable" or "update_staging_untrusted".
Status verifyTrustedDirectory(const std::filesystem::path& path);
// A real folder owned by LocalSystem or Administrators; with `require_dacl` also a protected,
// non-empty access list of allow entries for those two only.
bool handleIsTrustedDirectory(platform::HandleRef handle, bool require_dacl);
// Applies the folder or file access list by name; a link or a name that cannot be examined is
// "update_path_type_invalid".
Status protectPathDACL(const std::filesystem::path& path);
// "reparse_path_rejected" for a link, or for anything but a folder when `directory`.
Status ensureNotReparse(const std::filesystem::path& path, bool directory);
// The installer, opened for reading without following a link: "artifact_file_type_invalid"
// for a folder or a link. (On Windows the open also denies other writers; here the staging
// folder's access list leaves nobody but LocalSystem and Administrators to write.)
Result<platform::FileHandle> openImmutableArtifact(const std::filesystem::path& path);
// Hashes the open file from its start, reading at most expected_size + 1 bytes, and leaves it
// at its start again: "artifact_metadata_invalid", "artifact_seek_failed",
// "artifact_size_mismatch", "artifact_hash_mismatch".
Status hashOpenFile(platform::HandleRef file, int64_t expected_size,
                    std::string_view expected_sha256);
// "artifact_information_unavailable", or "artifact_size_mismatch" for another size, a folder
// or a link.
Status ensureFileSize(platform::HandleRef file, int64_t expected);
// Copies the executable `source` to `destination` (created or replaced, owner-only, then given
// the file access list): "worker_source_unavailable", "worker_target_unavailable",
// "worker_target_type_invalid", "worker_source_type_invalid", or the platform error.
Status copyExecutable(const std::filesystem::path& source,
                      const std::filesystem::path& destination);
// Writes `data` to a new owner-only ".update-*.tmp" beside `path`, gives it the file access list
// and renames it over `path`; the temporary file never outlives the call.
Status writeAtomic(const std::filesystem::path& path, std::string_view data);
// The file's bytes: the platform error when it cannot be read (a missing file stays
// recognisable), "file_size_invalid" past `limit`.
Result<std::string> readBoundedFile(const std::filesystem::path& path, size_t limit);

}  // namespace vantora::update
