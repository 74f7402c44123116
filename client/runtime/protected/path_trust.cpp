/*
 * Answers whether paths of the protected deployment and of its data folder may be relied on. The
 * entry points first compare the path with the names they accept, and then combine the service's
 * check of the folders and the file with a check of the security descriptor on the parent of the
 * top folder. All but the token check also walk up to the volume root looking for links. The
 * answers are plain booleans, nothing is kept between calls, and a descriptor or file that can't
 * be read counts as a refusal.
 */
#include "client/runtime/protected/path_trust.h"

#include <algorithm>
#include <string>

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/identity/service_sid.h"
#include "client/runtime/protected/deployment.h"
#include "client/runtime/service/network_mode.h"

namespace vantora::protecteddeploy {
namespace {

// Generic write and all, write owner, write access list, delete and delete child: the rights that
// let a holder rename, replace or re-secure what lies in a folder.
constexpr uint32_t kNameChangeRights = 0x500d0040;

// The account is looked up by name on each call. If the lookup fails the answer is no, so a
// machine without that account simply trusts one account fewer.
bool TrustedInstaller(const platform::Sid& sid) {
  Result<platform::Sid> ti = platform::LookupAccount("NT SERVICE\\TrustedInstaller");
  return ti && *ti == sid;
}

bool TrustedAccount(const platform::Sid& sid, bool installer_too) {
  return service::trustedManagedSID(sid.ToString()) || (installer_too && TrustedInstaller(sid));
}

bool TrustedParent(const platform::SecurityDescriptor& sd, bool installer_too) {
  if (!sd.owner || !TrustedAccount(*sd.owner, installer_too)) return false;
  // On Windows a null access list grants everyone full access, so it is refused. An empty list
  // grants nothing and passes the loop below.
  if (!sd.dacl || sd.dacl->is_null) return false;
  return std::all_of(sd.dacl->aces.begin(), sd.dacl->aces.end(), [&](const platform::Ace& ace) {
    // A deny entry gives no rights, and an inherit-only entry applies to children and not to this
    // folder.
    if (ace.type == platform::AceType::kDeny || ace.InheritOnly()) return true;
    // Read and execute, 0x001200a9, shares no bit with the mask and passes for any account.
    // Delete, 0x00010000, does share one, so its holder has to be a trusted account.
    return (ace.mask & kNameChangeRights) == 0 || TrustedAccount(ace.sid, installer_too);
  });
}

bool ParentTrusted(const std::filesystem::path& folder,
                   bool (*trusted)(const platform::SecurityDescriptor&)) {
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(folder.parent_path());
  return sd && trusted(*sd);
}

// Every element from `path` up to the volume root exists and none is a link.
bool NoLinkUpToRoot(const std::filesystem::path& path) {
  // The root is its own parent, which ends the loop: /a/b is checked as /a/b, /a and then /.
  for (std::filesystem::path p = path;; p = p.parent_path()) {
    Result<platform::FileInfo> info = platform::LinkInfo(p);
    if (!info || (info->attributes & platform::kFileAttributeReparsePoint) != 0) return false;
    if (p.parent_path() == p) return true;
  }
}

// `path` is `folder` or lies directly in it, letter case aside.
bool IsOrDirectlyIn(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // This goes one level deep: folder/x passes and folder/x/y does not.
  return strings::EqualsIgnoreAsciiCase(path.string(), folder.string()) ||
         strings::EqualsIgnoreAsciiCase(path.parent_path().string(), folder.string());
}

}  // namespace

// The installer account is accepted here because Windows itself gives it ownership of system
// folders such as Program Files.
bool TrustedDeploymentParentDescriptor(const platform::SecurityDescriptor& sd) {
  return TrustedParent(sd, /*installer_too=*/true);
}

bool TrustedDataParentDescriptor(const platform::SecurityDescriptor& sd) {
  return TrustedParent(sd, /*installer_too=*/false);
}

bool TrustedWindowsV1DeploymentPath(const std::filesystem::path& root,
                                    const std::filesystem::path& path) {
  if (!root.is_absolute() || root.empty()) return false;
  // Names are compared exactly, letter case included, and without touching the disk, so an unknown
  // name is refused before any file is looked at.
  bool known = path.native() == root.native() || path.native() == (root / "engines").native();
  for (std::string_view name : {kDeploymentManifestFile, std::string_view("vantora-core.exe"),
                                std::string_view("vantora-guard.exe")}) {
    known = known || path.native() == (root / name).native();
  }
  for (std::string_view name : kWindowsV1EngineAssets) {
    known = known || path.native() == (root / name).native();
  }
  if (!known) return false;
  if (!service::trustedManagedOptInPath(root) || !service::trustedManagedOptInPath(path)) {
    return false;
  }
  // For a file inside `engines`, the checks of the root and of the file leave out the folder
  // between them, so it is checked here.
  if (path.parent_path() == root / "engines" &&
      !service::trustedManagedOptInPath(path.parent_path())) {
    return false;
  }
  return NoLinkUpToRoot(path) && ParentTrusted(root, TrustedDeploymentParentDescriptor);
}

bool WindowsV1ServicePathTrusted(const std::filesystem::path& root,
                                 const std::filesystem::path& path) {
  if (!root.is_absolute() || (path != root && path.parent_path() != root)) return false;
  return NoLinkUpToRoot(path) && service::trustedManagedOptInPath(root) &&
         service::trustedManagedOptInPath(path) && ParentTrusted(root, TrustedDataParentDescriptor);
}

bool TrustedProtectedTokenPath(const std::filesystem::path& data_folder,
                               const std::filesystem::path& path) {
  return IsOrDirectlyIn(path, data_folder) &&
         ParentTrusted(data_folder, TrustedDataParentDescriptor) &&
         service::trustedManagedOptInPath(data_folder) && service::trustedManagedOptInPath(path);
}

bool TrustedProtectedProxyPath(const std::filesystem::path& root,
                               const std::filesystem::path& folder,
                               const std::filesystem::path& path, std::string_view child) {
  if (!root.is_absolute() || !path.is_absolute()) return false;
  // Dots are resolved by text alone, so folder/../x becomes a sibling of the folder and fails the
  // test below. The later checks use the cleaned path, the same one whose place was compared.
  const std::filesystem::path clean_folder = folder.lexically_normal();
  const std::filesystem::path clean_path = path.lexically_normal();
  if (!strings::EqualsIgnoreAsciiCase(clean_folder.string(), (root / child).string())) return false;
  if (!IsOrDirectlyIn(clean_path, clean_folder)) return false;
  return NoLinkUpToRoot(clean_path) && service::trustedManagedOptInPath(root) &&
         service::trustedManagedOptInPath(clean_folder) &&
         service::trustedManagedOptInPath(clean_path) &&
         ParentTrusted(root, TrustedDataParentDescriptor);
}

}  // namespace vantora::protecteddeploy
