// Which paths the protected deployment believes: the installed programs and manifest under the
// install folder, and the host token in the service data folder. Each predicate answers from what
// the file system shows now (owners, access lists, links on the way up), so callers ask again
// before and after every step that relies on the answer.
#pragma once

#include <filesystem>
#include <string_view>

#include "client/runtime/platform/filesec/security_descriptor.h"

namespace vantora::protecteddeploy {

// The descriptor of the folder above the install folder: owner Local System, Administrators or
// the TrustedInstaller service account; an access list that is present and not null; every entry
// a deny, an inherit-only allow, an allow without any right that changes the folder's names or
// security (0x500d0040), or an allow for one of those three accounts.
bool TrustedDeploymentParentDescriptor(const platform::SecurityDescriptor& sd);

// The descriptor of the folder above the data folder: owner Local System or Administrators, an
// access list that is present and not null, and every entry that is not inherit-only a deny or an
// allow without any right of 0x500d0040 unless it is for Local System or Administrators.
bool TrustedDataParentDescriptor(const platform::SecurityDescriptor& sd);

// True only for the install folder itself, its engines folder, the manifest, the core, the guard
// or one of the eight engine files, each trusted like an administrator's opt-in file, with no
// link from the path up to the volume root and the folder above the install folder trusted.
bool TrustedWindowsV1DeploymentPath(const std::filesystem::path& root,
                                    const std::filesystem::path& path);

// A path of the service's data folder: `root` itself or a name directly in it, no link from the
// path up to the volume root, root and path trusted like an administrator's opt-in file, and the
// folder above `root` passing TrustedDataParentDescriptor.
bool WindowsV1ServicePathTrusted(const std::filesystem::path& root,
                                 const std::filesystem::path& path);

// The host token's path trust: `path` is the data folder or directly in it (letter case aside),
// the data folder's parent passes TrustedDataParentDescriptor, and both the data folder and
// `path` are trusted like an administrator's opt-in file.
bool TrustedProtectedTokenPath(const std::filesystem::path& data_folder,
                               const std::filesystem::path& path);

// A path of one administrator-placed folder of the data folder: `root` and `path` absolute,
// `folder` (cleaned) is `root` joined with `child` and `path` (cleaned) is that folder or directly
// in it, letter case aside; no link from the path up to the volume root; root, folder and path
// trusted like an administrator's opt-in file; the folder above `root` passing
// TrustedDataParentDescriptor.
bool TrustedProtectedProxyPath(const std::filesystem::path& root,
                               const std::filesystem::path& folder,
                               const std::filesystem::path& path, std::string_view child);

}  // namespace vantora::protecteddeploy
