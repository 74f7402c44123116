// The service's data folder (ProgramData\Vantora): created owned by root, not writable by group
// or others, traversable by every account (so a user can open the files whose own permissions
// grant it, such as the token file); when it exists, checked before anything in it is trusted.
// And a user's own folder for per-user state (the UI's files, the window's single instance): the
// same checks, with the calling account as the owner.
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

// Failure code of a user's folder that may not be trusted; the text says the folder and why.
inline constexpr std::string_view kUserFolderUntrusted = "user_folder_untrusted";

// What others keep of an existing user folder. Either way its group and others lose write.
enum class UserFolderAccess {
  kKeepReaders,  // their read and traverse bits stay (a folder the account had before)
  kOwnerOnly,    // every group and others bit is taken away (a folder of the program's own)
};

// A folder of the calling account's own, at the absolute `path`. Missing folders on the way
// are made, owner-only and never through a link; the components the path names above the
// final one are followed as the system resolves them, the final one never. The folder must
// then be a real folder (no link) owned by the calling account, closed as `access` says, that
// no other account may write (mode and ACL, its default ACL included); every folder above
// where it really is must be owned by root or the calling account and writable by nobody else,
// except a sticky folder owned by root such as /tmp. Returns the folder, open. A failed check
// is kUserFolderUntrusted; a path that is not absolute, 87.
Result<FileHandle> EnsureUserFolder(const std::filesystem::path& path, UserFolderAccess access);

}  // namespace vantora::platform
