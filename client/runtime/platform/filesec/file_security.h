// Reading and setting the security of files and folders, and creating them with a security
// descriptor applied before anyone can use them. POSIX owner/mode/ACLs hold what they can; the
// sidecar record (sidecar.h) keeps the exact descriptor.
#pragma once

#include <filesystem>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/filesec/security_descriptor.h"
#include "client/runtime/platform/identity/sid.h"

namespace vantora::platform {

// The descriptor of an open file or folder: the recorded one while its POSIX state is
// unchanged, else the one described by POSIX (DescribePosix).
Result<SecurityDescriptor> ReadSecurity(HandleRef file);
// The same for a path opened without following links.
Result<SecurityDescriptor> ReadSecurity(const std::filesystem::path& path);

// Applies `sddl` (a DACL is required; owner and group when given): POSIX first, then the
// record, which is removed when POSIX alone describes the descriptor exactly. Invalid SDDL
// fails with 87; an owner without a Linux identity with 1332.
Status SetDacl(HandleRef file, std::string_view sddl);
Status SetDacl(HandleRef file, const SecurityDescriptor& sd);
Status SetDacl(const std::filesystem::path& path, std::string_view sddl);

// Creates a folder (183 when the name exists, links never followed) with `sddl` applied before
// the folder is returned; on failure the new folder is removed again.
Result<FileHandle> CreateDirectoryWithSecurity(const std::filesystem::path& path,
                                               std::string_view sddl);

// Creates a new file (80 when the name exists, links never followed), opened for `access`,
// with `sddl` applied before the first byte is written; on failure the new file is removed
// again.
Result<FileHandle> CreateNewWithSecurity(const std::filesystem::path& path, std::string_view sddl,
                                         FileAccess access = FileAccess::kReadWrite);
// The same for the plain name `name` inside the open folder `folder`, so the file lands in that
// very folder whatever happens meanwhile to the names on its path (87 for a name that is not
// plain).
Result<FileHandle> CreateNewWithSecurityInFolder(HandleRef folder, std::string_view name,
                                                 std::string_view sddl,
                                                 FileAccess access = FileAccess::kReadWrite);

// The account that owns the file or folder at `path` (no link followed).
Result<Sid> FileOwner(const std::filesystem::path& path);
// The account that owns the open file `file`.
Result<Sid> FileOwner(HandleRef file);

// Forgets what is recorded about the security of a file or folder that was removed (the Linux
// stand-in keeps exact descriptors beside the files; on Windows they go with the file).
Status ForgetSecurity(const FileIdentity& id);

}  // namespace vantora::platform
