/*
 * Chooses the network mode from marker files and decides whether a start may go on with it.
 * SelectNetworkMode hands three marker readers, all using one trust rule, to
 * resolveServiceNetworkBootstrap, which orders the probes, rejects combinations and asks
 * admitServiceNetworkBootstrap about the mode that is left. The managed and tracked readers turn a
 * failure into false, so a bad marker there counts as absent. The protected reader tells a missing
 * file from a bad one, and a bad one refuses the start.
 */
#include "client/runtime/service/network_mode.h"

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/filesec/trust.h"
#include "client/runtime/platform/identity/sid.h"

namespace vantora::service {
namespace {

constexpr size_t kMarkerMaxBytes = 128;
// A managed marker is read whole; no honest marker comes near this.
constexpr size_t kManagedMarkerReadCap = 1 << 20;

// An empty predicate trusts nothing. The folder counts as well as the file, because whoever can
// write to the folder can replace the file.
bool Trusts(const TrustPredicate& trust, const std::filesystem::path& folder,
            const std::filesystem::path& file) {
  return trust && trust(folder) && trust(file);
}

bool IsRegular(const platform::FileInfo& info) {
  return info.type == platform::FileType::kRegular &&
         (info.attributes & platform::kFileAttributeReparsePoint) == 0;
}

bool IsPlainFolder(const platform::FileInfo& info) {
  return info.type == platform::FileType::kFolder &&
         (info.attributes & platform::kFileAttributeReparsePoint) == 0;
}

// An error, not false: false means "no marker", and the start would go on in another mode.
Result<bool> Untrusted() { return ErrProtectedTunIntentUntrusted; }

}  // namespace

// Compares the text of the parsed SID, not the input: S-1-5-18 is LocalSystem, S-1-5-32-544 the
// Administrators group. Text that does not parse is refused.
bool trustedManagedSID(std::string_view sid) {
  Result<platform::Sid> parsed = platform::ParseSid(sid);
  if (!parsed) return false;
  const std::string text = parsed->ToString();
  return text == "S-1-5-18" || text == "S-1-5-32-544";
}

bool trustedManagedOptInDescriptor(const platform::SecurityDescriptor& descriptor) {
  return platform::IsTrustedSecurity(descriptor);
}

bool trustedManagedOptInPath(const std::filesystem::path& path) {
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(path);
  return sd && trustedManagedOptInDescriptor(*sd);
}

NetworkBootstrap resolveServiceNetworkBootstrap(bool service, const OptInProbe& managed,
                                                const OptInProbe& tracked,
                                                const ProtectedOptInProbe& protected_probe,
                                                const NativePolicyAcceptance& acceptance) {
  if (!service) return {std::string(kModeLegacy), std::nullopt};
  // Checked before a probe runs, so a missing one refuses the start even if another would accept.
  if (!managed || !tracked || !protected_probe) {
    return {"", ErrServiceNetworkModeUnconfirmed};
  }
  // Asked first: a bad protected marker ends the choice here, before the other probes run and
  // before a conflict could be reported.
  Result<bool> is_protected = protected_probe();
  if (!is_protected) return {"", ErrProtectedTunIntentUntrusted};
  const bool is_managed = managed();
  const bool is_tracked = tracked();
  // Counts the accepted markers: protected 0, managed 1 and tracked 1 make 2, a conflict. Past
  // this point at most one is true, so the order of the choice below does not matter.
  if (int(*is_protected) + int(is_managed) + int(is_tracked) > 1) {
    return {"", ErrConflictingNetworkExperiments};
  }
  const std::string_view mode = *is_protected ? kModeProtectedTun
                               : is_tracked    ? kModeTrackedProxy
                               : is_managed    ? kModeManagedExperiment
                                               : kModeLegacy;
  Status admitted = admitServiceNetworkBootstrap(mode, acceptance);
  // The mode stays filled in when admission refuses it, so callers must test the error and not an
  // empty mode.
  return {std::string(mode), admitted ? std::nullopt : std::optional<Error>(admitted.error())};
}

Status admitServiceNetworkBootstrap(std::string_view mode,
                                    const NativePolicyAcceptance& acceptance) {
  if (mode == kModeLegacy || mode == kModeTrackedProxy || mode == kModeManagedExperiment) {
    return OkStatus();
  }
  if (mode == kModeProtectedTun) {
    // The product has no native policy acceptance of the protected mode.
    if (!acceptance) return ErrProtectedTunNativePolicyAcceptanceRequired;
    return acceptance();
  }
  return ErrServiceNetworkModeInvalid;
}

bool managedTunOptInWithTrust(const std::filesystem::path& folder, const TrustPredicate& trust) {
  const std::filesystem::path file = folder / kManagedTunMarkerFile;
  if (!Trusts(trust, folder, file)) return false;
  Result<fs::CappedRead> content = fs::ReadCapped(file, kManagedMarkerReadCap);
  return content && !content->too_large &&
         strings::TrimAsciiWhitespace(content->data) == kManagedTunMarker;
}

bool trackedProxyOptInWithTrust(const std::filesystem::path& folder, const TrustPredicate& trust) {
  const std::filesystem::path file = folder / kTrackedProxyMarkerFile;
  if (!Trusts(trust, folder, file)) return false;
  // The cap counts the raw bytes, before trimming: padding a good marker past 128 bytes makes it
  // count as absent.
  Result<fs::CappedRead> content = fs::ReadCapped(file, kMarkerMaxBytes);
  return content && !content->too_large &&
         strings::TrimAsciiWhitespace(content->data) == kTrackedProxyMarker;
}

Result<bool> protectedTunOptInWithTrust(const std::filesystem::path& folder,
                                        const TrustPredicate& trust) {
  const std::filesystem::path file = folder / kProtectedTunMarkerFile;
  // 1, 2. The name, not followed.
  Result<platform::FileInfo> before = platform::LinkInfo(file);
  if (!before) {
    // Only "file not found" means nobody opted in. Another lookup failure leaves the question open
    // and is refused.
    if (before.error().HasWinCode(win::kErrorFileNotFound)) return false;
    return Untrusted();
  }
  if (!IsRegular(*before) || before->size < 1 || before->size > kMarkerMaxBytes) {
    return Untrusted();
  }
  // 3. Trust of the folder and the file.
  if (!Trusts(trust, folder, file)) return Untrusted();
  // 5. No link anywhere up to the root.
  std::filesystem::path walk = folder.lexically_normal();
  // "/opt/app/" has no file name and becomes "/opt/app". With the trailing separator a POSIX
  // lookup would follow a link in the last place, and the walk could miss it.
  if (!walk.has_filename() && walk != walk.root_path()) walk = walk.parent_path();
  // For "/opt/app" this checks "/opt/app", "/opt" and "/", then stops. The second stop condition
  // ends the walk when a path is its own parent.
  for (;;) {
    Result<platform::FileInfo> info = platform::LinkInfo(walk);
    if (!info || !IsPlainFolder(*info)) return Untrusted();
    if (walk == walk.root_path() || walk.parent_path() == walk) break;
    walk = walk.parent_path();
  }
  // 6. Read what was checked, and check it again.
  Result<platform::FileHandle> handle =
      platform::OpenNoFollow(file, {.access = platform::FileAccess::kRead, .never_block = true});
  if (!handle) return Untrusted();
  Result<platform::FileInfo> opened = platform::Info(*handle);
  // A file swapped in between the first lookup and the open has another id.
  if (!opened || opened->id != before->id) return Untrusted();
  // Asks for 129 bytes, so a file that grew past the limit shows up as too long instead of being
  // cut to a matching text.
  Result<std::string> read = platform::ReadFileAt(*handle, 0, kMarkerMaxBytes + 1);
  if (!read) return Untrusted();
  const std::string& bytes = *read;
  const size_t got = bytes.size();
  Result<platform::FileInfo> after = platform::LinkInfo(file);
  Result<bool> same = platform::SameFile(*handle, file);
  // The name must still lead to the open file, with the size that was read and the old
  // modification time; otherwise the file was replaced or written to meanwhile.
  if (!after || !IsRegular(*after) || !same || !*same || after->size != got ||
      after->mtime_sec != before->mtime_sec || after->mtime_nsec != before->mtime_nsec) {
    return Untrusted();
  }
  if (!Trusts(trust, folder, file)) return Untrusted();
  // 7. The exact text.
  const std::string marker(kProtectedTunMarker);
  // Nothing is trimmed here, unlike with the other two markers: a trailing blank or a second line
  // feed refuses the start.
  if (bytes == marker || bytes == marker + "\n" || bytes == marker + "\r\n") return true;
  return Untrusted();
}

Result<std::string> SelectNetworkMode(bool service, const std::filesystem::path& install_folder,
                                      const NativePolicyAcceptance& acceptance) {
  NetworkBootstrap selected = resolveServiceNetworkBootstrap(
      service, [&] { return managedTunOptInWithTrust(install_folder, trustedManagedOptInPath); },
      [&] { return trackedProxyOptInWithTrust(install_folder, trustedManagedOptInPath); },
      [&] { return protectedTunOptInWithTrust(install_folder, trustedManagedOptInPath); },
      acceptance);
  // Tested before the mode, since a refused protected mode comes back with both set.
  if (selected.error) return *selected.error;
  return selected.mode;
}

}  // namespace vantora::service
