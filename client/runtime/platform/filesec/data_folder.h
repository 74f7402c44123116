// The service's data folder (ProgramData\Vantora): created owned by root, not writable by group
// or others, traversable by every account (so a user can open the files whose own permissions
// grant it, such as the token file); when it exists, checked before anything in it is trusted.
#pragma once

#include <filesystem>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::platform {

// Failure code of a data folder that may not be trusted; the text says why.
inline constexpr std::string_view kDataFolderUntrusted = "data_folder_untrusted";

// The descriptor the folder is created with on Windows; on Linux it becomes root:root 0711.
inline constexpr std::string_view kServiceDataFolderSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Creates `path` (its parent must exist; no link is followed anywhere) or, when it exists,
// checks it: a folder, not a link, owned by root (or by this process's own account when it is
// not root), no write for group or others in its mode (which is also the ACL mask) and no
// write granted to anyone but its owner through a default ACL. Every folder above it must be
// owned by root or this process's account and writable by nobody else (mode or ACL), except a
// sticky folder owned by root such as /tmp. Returns the folder, open: callers work relative to
// this handle from then on (openat and the like), never through the path again, so a folder
// swapped for a link after the check cannot redirect them. A failed check is
// kDataFolderUntrusted.
Result<FileHandle> EnsureServiceDataFolder(const std::filesystem::path& path);

}  // namespace vantora::platform
