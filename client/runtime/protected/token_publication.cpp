/*
 * Publishes a launch token as a protected file in the service's data folder, re-checks it on
 * demand and later removes it. PrepareServiceProtectedToken validates folder and caller and has
 * Make build the object. Publish then pins the folder chain, writes a temporary file, verifies it,
 * renames it and verifies it again through a new handle. VerifyPublication repeats those checks
 * while the file is published, and Revoke deletes the file and releases the pins. The steps share
 * the pinned folders, the file's recorded identity, its current name and the progress flags under
 * one mutex, and failures come back as ErrProtectedToken.
 */
#include "client/runtime/protected/token_publication.h"

#include <algorithm>

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/folders/path_rules.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"
#include "client/runtime/protected/launch_names.h"
#include "client/runtime/protected/path_trust.h"

namespace vantora::protecteddeploy {
namespace {

constexpr std::string_view kLocalSystem = "S-1-5-18";
constexpr std::string_view kAdministrators = "S-1-5-32-544";

// Refuses links, and a file where a folder is expected or the reverse. A file must also have
// exactly one name, since a second hard link would keep the content reachable after removal, and
// exactly the expected size.
bool Unusable(const platform::FileInfo& info, bool folder) {
  const bool is_folder = (info.attributes & platform::kFileAttributeDirectory) != 0;
  if ((info.attributes & platform::kFileAttributeReparsePoint) != 0 || is_folder != folder) {
    return true;
  }
  return !folder && (info.links != 1 || info.size != kProtectedTokenBytes);
}

}  // namespace

Result<platform::FileInfo> ProtectedTokenInfo(platform::HandleRef h, bool folder) {
  Result<platform::FileInfo> info = platform::Info(h);
  if (!info || Unusable(*info, folder)) return ErrProtectedToken;
  return info;
}

bool ValidProtectedTokenCaller(std::string_view sid) {
  Result<platform::Sid> parsed = platform::ParseSid(sid);
  // The round trip through ParseSid leaves one spelling per SID, which matters because the text
  // goes into the SDDL and is compared with entry SIDs as a string. S-1-5-21-1-2-3-1001 has the
  // required seven hyphens; S-1-5-21-1-2-3 has six and is refused.
  return parsed && parsed->ToString() == sid && sid.starts_with("S-1-5-21-") &&
         std::count(sid.begin(), sid.end(), '-') == 7;
}

// System owns the file, System and Administrators get full access and the caller gets read; P
// keeps inherited entries out. The caller must already be validated, as it is inserted unchanged.
// Change this together with TrustedProtectedTokenDescriptor, or new files fail their own
// verification.
std::string ProtectedTokenSddl(std::string_view caller) {
  return "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GR;;;" + std::string(caller) + ")";
}

// Three entries, no repeats and no SID outside the three allowed ones together mean that System,
// Administrators and the caller appear exactly once. The group is not examined.
bool TrustedProtectedTokenDescriptor(const platform::SecurityDescriptor& sd,
                                     std::string_view caller) {
  if (!ValidProtectedTokenCaller(caller)) return false;
  if (!sd.owner ||
      (sd.owner->ToString() != kLocalSystem && sd.owner->ToString() != kAdministrators)) {
    return false;
  }
  if (!sd.dacl || sd.dacl->is_null || !sd.dacl->is_protected || sd.dacl->aces.size() != 3) {
    return false;
  }
  std::vector<std::string> seen;
  for (const platform::Ace& ace : sd.dacl->aces) {
    const std::string sid = ace.sid.ToString();
    if (ace.type != platform::AceType::kAllow || ace.flags != 0) return false;
    // Without this, two System entries and one for the caller would also add up to three, with
    // Administrators missing.
    if (std::find(seen.begin(), seen.end(), sid) != seen.end()) return false;
    seen.push_back(sid);
    // A right may read back in its generic form or as the file rights it maps to, so both are
    // accepted. The comparison is exact: a caller entry with read plus any other bit is refused.
    const bool full = ace.mask == platform::kGenericAll || ace.mask == platform::kFileAllAccess;
    const bool read = ace.mask == platform::kGenericRead || ace.mask == platform::kFileGenericRead;
    if (sid == kLocalSystem || sid == kAdministrators) {
      if (!full) return false;
    } else if (sid == caller) {
      if (!read) return false;
    } else {
      return false;
    }
  }
  return true;
}

ProtectedTokenPublication::TrustHandle ProtectedTokenPublication::DescriptorTrust(
    std::string caller) {
  // The callback owns its copy of the caller, so it can outlive the argument. An unreadable
  // descriptor counts as untrusted.
  return [caller = std::move(caller)](platform::HandleRef h) {
    Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(h);
    return sd && TrustedProtectedTokenDescriptor(*sd, caller);
  };
}

Result<std::unique_ptr<ProtectedTokenPublication>> ProtectedTokenPublication::Make(
    std::filesystem::path path, std::string_view token, TrustPath trust_path,
    TrustHandle trust_handle, std::string sddl) {
  const std::string text = path.string();
  // The path must be absolute, already normalized, at most 259 characters long and end in the
  // token's file name; PinDirectories relies on the first two when it walks up to the root.
  if (!path.is_absolute() || path.lexically_normal() != path ||
      path.filename() != kProtectedTokenFile || text.size() >= 260) {
    return ErrProtectedToken;
  }
  if (!NonZeroHex32(token) || !trust_path || !trust_handle) return ErrProtectedToken;
  std::unique_ptr<ProtectedTokenPublication> p(new ProtectedTokenPublication());
  p->path_ = std::move(path);
  // The stored text includes the newline, so it is the whole file content and is written and
  // compared as it stands.
  p->token_ = std::string(token) + "\n";
  p->trust_path_ = std::move(trust_path);
  p->trust_handle_ = std::move(trust_handle);
  p->sddl_ = std::move(sddl);
  return p;
}

// Only the copy in memory is wiped; deleting the file takes a call to Revoke.
ProtectedTokenPublication::~ProtectedTokenPublication() {
  crypto::SecureWipe(std::span<char>(token_));
}

// The data folder is the last one pinned. Callers must have pinned the chain first, since back()
// on an empty vector is undefined.
platform::HandleRef ProtectedTokenPublication::DataFolder() const { return directories_.back().h; }

Result<platform::FileHandle> ProtectedTokenPublication::OpenInDataFolder(
    const std::filesystem::path& file) const {
  // Only the last path component is used, looked up inside the pinned folder, so this serves the
  // temporary name as well as the final one.
  return platform::OpenInFolder(DataFolder(), file.filename().string(),
                                {.access = platform::FileAccess::kRead});
}

Status ProtectedTokenPublication::PinDirectories() {
  std::vector<std::filesystem::path> chain;
  // Collects from the data folder upwards and stops at the root, which is its own parent. For
  // /a/b/host.token that gives /a/b, /a, /, and the reversal lets the pinning start at the root.
  for (std::filesystem::path p = path_.parent_path();; p = p.parent_path()) {
    chain.push_back(p);
    if (p.parent_path() == p) break;
  }
  std::reverse(chain.begin(), chain.end());
  const platform::OpenOptions folder_open{.access = platform::FileAccess::kRead, .folder = true};
  for (const std::filesystem::path& folder : chain) {
    // Each folder is opened inside the one pinned above it, so the chain is one path on disk.
    Result<platform::FileHandle> h =
        directories_.empty() ? platform::OpenNoFollow(folder, folder_open)
                             : platform::OpenInFolder(directories_.back().h,
                                                      folder.filename().string(), folder_open);
    if (!h) return ErrProtectedToken;
    Result<platform::FileInfo> info = ProtectedTokenInfo(*h, /*folder=*/true);
    // Stored before the result is checked, so that a folder that fails the check is still closed
    // by Revoke.
    directories_.push_back({folder, std::move(*h), info ? info->id : platform::FileIdentity{}});
    if (!info) return ErrProtectedToken;
  }
  return OkStatus();
}

// Compares each folder twice with the identity recorded at pinning: through the held handle and
// through its path. A folder renamed away and replaced by another keeps its handle valid but fails
// the second comparison.
Status ProtectedTokenPublication::VerifyDirectories() {
  if (directories_.empty() || !trust_path_(path_.parent_path())) return ErrProtectedToken;
  for (const Directory& d : directories_) {
    Result<platform::FileInfo> held = ProtectedTokenInfo(d.h, /*folder=*/true);
    Result<platform::FileInfo> named = platform::LinkInfo(d.path);
    if (!held || !named || (named->attributes & platform::kFileAttributeReparsePoint) != 0 ||
        held->id != d.id || named->id != d.id) {
      return ErrProtectedToken;
    }
  }
  return OkStatus();
}

// Expects identity_ and current_ to describe the file already, so callers update both before
// calling.
Status ProtectedTokenPublication::VerifyFile(platform::HandleRef file) {
  Result<platform::FileInfo> info = ProtectedTokenInfo(file, /*folder=*/false);
  if (!info || info->id != identity_) return ErrProtectedToken;
  if (!trust_handle_(file) || !trust_path_(current_)) return ErrProtectedToken;
  if (!VerifyDirectories()) return ErrProtectedToken;
  // Asks for one byte more than the token needs, so a file that has grown since the size check
  // yields a longer text and fails the comparison.
  Result<std::string> content = platform::ReadFileAt(file, 0, kProtectedTokenBytes + 1);
  if (!content || !crypto::ConstantTimeEqual(*content, token_)) return ErrProtectedToken;
  return OkStatus();
}

Status ProtectedTokenPublication::Publish(const Context& ctx) {
  // Checked before the attempt is marked as used, so an already ended context does not cost the
  // object its only publication.
  if (ctx.Done()) return ErrProtectedToken;
  std::lock_guard lock(mu_);
  return ProtectedCall([&] { return PublishLocked(ctx); }, ErrProtectedToken);
}

Status ProtectedTokenPublication::PublishLocked(const Context& ctx) {
  if (attempted_ || retired_ || !trust_path_ || !trust_handle_) return ErrProtectedToken;
  // Set before any work, so a publication that fails halfway cannot be started again; Revoke
  // cleans up what it left.
  attempted_ = true;
  if (!PinDirectories() || !VerifyDirectories() || ctx.Done()) return ErrProtectedToken;
  Result<std::string> suffix = ids::RandomHex(32);
  if (!suffix) return ErrProtectedToken;
  const std::string temp = std::string(kProtectedTokenTempPrefix) + *suffix;
  // Follows the name the file has at the moment, because VerifyFile checks trust on this path and
  // Revoke deletes by it.
  current_ = path_.parent_path() / temp;
  Result<platform::FileHandle> created = platform::CreateNewWithSecurityInFolder(
      DataFolder(), temp, sddl_, platform::FileAccess::kReadWrite);
  if (!created) return ErrProtectedToken;
  file_ = std::move(*created);
  // From here on Revoke has a file to delete, even if a later step fails.
  created_ = true;
  Result<platform::FileInfo> info = platform::Info(file_);
  if (!info) return ErrProtectedToken;
  identity_ = info->id;
  // Content is flushed and verified under the temporary name, so the final name never shows a
  // half-written token.
  if (!platform::WriteFile(file_, token_) || !platform::FlushFile(file_) || !VerifyFile(file_) ||
      ctx.Done()) {
    return ErrProtectedToken;
  }
  // The rename happens inside the held data folder and never replaces an existing token.
  const fs::Folder folder{DataFolder().native(), path_.parent_path()};
  if (!fs::PublishNoReplaceAt(folder, temp, std::string(kProtectedTokenFile))) {
    return ErrProtectedToken;
  }
  current_ = path_;
  Result<platform::FileInfo> renamed = platform::Info(file_);
  // Only device and inode must survive the rename. The full identity is then recorded again,
  // because later checks compare all of it and would fail on any part the rename changed.
  if (!renamed || renamed->id.dev != identity_.dev || renamed->id.ino != identity_.ino) {
    return ErrProtectedToken;
  }
  identity_ = renamed->id;
  if (!VerifyFile(file_) || ctx.Done()) return ErrProtectedToken;
  if (!platform::CloseFile(file_)) return ErrProtectedToken;
  // Opening by the final name proves that the name leads to the verified file, which the handle
  // held since creation could not show.
  Result<platform::FileHandle> reopened = OpenInDataFolder(path_);
  if (!reopened || !VerifyFile(*reopened) || !platform::CloseFile(*reopened) || ctx.Done()) {
    return ErrProtectedToken;
  }
  published_ = true;
  return OkStatus();
}

Status ProtectedTokenPublication::VerifyPublication(const Context& ctx, std::string_view expected) {
  if (ctx.Done()) return ErrProtectedToken;
  std::lock_guard lock(mu_);
  // Refuses any state other than a finished publication. These refusals and a wrong expected token
  // leave the object usable, unlike a failure of the file checks below.
  if (!published_ || !attempted_ || !created_ || retired_ || pending_ || current_ != path_ ||
      file_.valid() || verification_failed_) {
    return ErrProtectedToken;
  }
  std::string want = std::string(expected) + "\n";
  const bool same = crypto::ConstantTimeEqual(want, token_);
  crypto::SecureWipe(std::span<char>(want));
  if (!same) return ErrProtectedToken;
  Status checked = ProtectedCall(
      [&]() -> Status {
        if (!VerifyDirectories() || !trust_path_(path_) || ctx.Done()) return ErrProtectedToken;
        Result<platform::FileHandle> h = OpenInDataFolder(path_);
        if (!h) return ErrProtectedToken;
        Status file = VerifyFile(*h);
        // The handle is closed whatever VerifyFile found, and a failed close outweighs a good
        // result.
        if (!platform::CloseFile(*h)) return ErrProtectedToken;
        return file;
      },
      ErrProtectedToken);
  if (!checked || ctx.Done()) {
    // Final: later calls fail at the state check even if the file looks right again. A context
    // that ends during the checks counts as such a failure.
    verification_failed_ = true;
    return ErrProtectedToken;
  }
  return OkStatus();
}

Status ProtectedTokenPublication::Revoke(const Context& ctx) {
  if (ctx.Done()) return ErrProtectedToken;
  std::lock_guard lock(mu_);
  return ProtectedCall([&] { return RevokeLocked(ctx); }, ErrProtectedToken);
}

// Works in stages that a repeated call can resume: delete the file, confirm the name is gone,
// close the folders. The flags record the stage reached, so a retry after the deletion does not
// look for the file again.
Status ProtectedTokenPublication::RevokeLocked(const Context& ctx) {
  if (retired_) return OkStatus();
  published_ = false;
  if (created_ && !pending_) {
    // The handle is still open when Publish failed midway; after a finished publication the file
    // is opened anew.
    if (!file_.valid()) {
      Result<platform::FileHandle> h = OpenInDataFolder(current_);
      if (!h) return ErrProtectedToken;
      file_ = std::move(*h);
    }
    // Size is not required here, so a file that was only partly written can still be removed. A
    // different identity or a second hard link stops the deletion.
    Result<platform::FileInfo> info = platform::Info(file_);
    if (!info || info->id != identity_ || info->links != 1 ||
        (info->attributes &
         (platform::kFileAttributeDirectory | platform::kFileAttributeReparsePoint)) != 0) {
      IgnoreError(platform::CloseFile(file_));
      return ErrProtectedToken;
    }
    if (ctx.Done()) return ErrProtectedToken;
    // Removed by name inside the held data folder, but only while that name is still the file
    // held open here.
    const std::string name = current_.filename().string();
    Result<platform::FileInfo> named = platform::InfoInFolder(DataFolder(), name);
    if (!named || named->id != info->id || !platform::RemoveFileInFolder(DataFolder(), name)) {
      return ErrProtectedToken;
    }
    IgnoreError(platform::ForgetSecurity(identity_));
    if (!platform::CloseFile(file_)) return ErrProtectedToken;
    pending_ = true;
  }
  if (pending_) {
    Result<platform::FileInfo> gone =
        platform::InfoInFolder(DataFolder(), current_.filename().string());
    // Finding the name means it still exists, and of the errors only code 2 counts as gone. Any
    // other answer keeps pending_ set, so the next call asks again.
    if (gone || gone.error().WinCode() != 2u) return ErrProtectedToken;
    created_ = false;
    pending_ = false;
  }
  // Closes from the data folder up to the root. After a failed close the remaining entries stay in
  // the list.
  while (!directories_.empty()) {
    if (!platform::CloseFile(directories_.back().h)) return ErrProtectedToken;
    directories_.pop_back();
  }
  retired_ = true;
  crypto::SecureWipe(std::span<char>(token_));
  // An ended context is reported although the retirement is complete; the next call with a live
  // context returns success at once.
  if (ctx.Done()) return ErrProtectedToken;
  return OkStatus();
}

Result<std::unique_ptr<ProtectedTokenPublication>> PrepareServiceProtectedToken(
    const std::filesystem::path& data_folder, std::string_view token, std::string_view caller) {
  Result<std::filesystem::path> service_data = platform::ServiceDataFolder();
  if (!service_data || !data_folder.is_absolute()) return ErrProtectedToken;
  std::filesystem::path folder = data_folder.lexically_normal();
  // Normalizing keeps a trailing separator, which leaves an empty file name: /x/data/ becomes
  // /x/data here, so that appending the token's name gives a normalized path.
  if (!folder.has_filename()) folder = folder.parent_path();
  if (!platform::SamePath(folder, *service_data)) {
    return ErrProtectedToken;
  }
  if (!ValidProtectedTokenCaller(caller)) return ErrProtectedToken;
  return ProtectedTokenPublication::Make(
      folder / kProtectedTokenFile, token,
      [folder](const std::filesystem::path& p) { return TrustedProtectedTokenPath(folder, p); },
      ProtectedTokenPublication::DescriptorTrust(std::string(caller)), ProtectedTokenSddl(caller));
}

}  // namespace vantora::protecteddeploy
