/*
 * Turns a folder name into a folder that only LocalSystem and Administrators control, then reads,
 * hashes, copies and replaces files inside it. protectUpdateDirectory works in a fixed order: move
 * an object of the wrong type or owner aside, create what is missing, then set and read back the
 * access list through one open handle. Trust is judged on handles by handleIsTrustedDirectory, so
 * the object that was examined is the one that gets changed. The functions keep no state between
 * calls, so a caller protects the folder before relying on files in it.
 */
#include "client/runtime/update/staging.h"

#include <system_error>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/update/error_code.h"
#include "client/runtime/update/patterns.h"

namespace vantora::update {
namespace {

using platform::FileHandle;
using platform::HandleRef;

// The same two accounts are accepted as owner and in access entries. They match the SY and BA
// entries of kStagingFolderSddl, so a folder that was just secured passes the strict check.
bool TrustedPrincipal(const platform::Sid& sid) {
  return sid == platform::LocalSystemSid() || sid == platform::AdministratorsSid();
}

// Windows reports path not found when a parent folder is missing, which means the same to the
// callers here: nothing holds the name.
bool NotFound(const Error& err) {
  return err.HasWinCode(win::kErrorFileNotFound) || err.HasWinCode(win::kErrorPathNotFound);
}

Result<FileHandle> OpenFolder(const std::filesystem::path& path, platform::FileAccess access) {
  return platform::OpenNoFollow(path, {.access = access, .folder = true});
}

}  // namespace

// Information or a descriptor that cannot be read gives false, so a caller cannot tell a failed
// query from an untrusted folder.
bool handleIsTrustedDirectory(HandleRef handle, bool require_dacl) {
  Result<platform::FileInfo> info = platform::Info(handle);
  // A directory link or junction can carry the directory attribute too, so the reparse bit is
  // ruled out separately.
  if (!info || (info->attributes & platform::kFileAttributeDirectory) == 0 ||
      (info->attributes & platform::kFileAttributeReparsePoint) != 0) {
    return false;
  }
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(handle);
  if (!sd || !sd->owner || !TrustedPrincipal(*sd->owner)) return false;
  // Ownership alone decides whether a folder may stay and be repaired; the list is judged only by
  // callers that expect it to be in place already.
  if (!require_dacl) return true;
  // A null list grants everyone full access, and an unprotected one can take entries from the
  // parent folder.
  if (!sd->dacl || !sd->dacl->is_protected || sd->dacl->is_null || sd->dacl->aces.empty()) {
    return false;
  }
  for (const platform::Ace& ace : sd->dacl->aces) {
    if (ace.type != platform::AceType::kAllow || !TrustedPrincipal(ace.sid)) return false;
  }
  return true;
}

Status quarantineUntrustedDirectory(const std::filesystem::path& path) {
  // The name itself is examined, never what a link under it points to: a link, a file or a
  // folder of another account is moved aside the same way.
  Result<platform::FileInfo> info = platform::LinkInfo(path);
  if (!info) {
    if (NotFound(info.error())) return {};
    return CodeError("update_staging_unavailable");
  }
  // Only a folder can earn the right to stay. A file or a link skips this block and goes straight
  // to the rename.
  if (info->type == platform::FileType::kFolder) {
    Result<FileHandle> folder = OpenFolder(path, platform::FileAccess::kNone);
    if (!folder) {
      if (NotFound(folder.error())) return {};
      // A reparse refusal means the name turned out to be a link, so it falls through and is moved
      // aside. After any other failure the object was never judged, and it is left where it is.
      if (!platform::IsReparseRefused(folder.error()))
        return CodeError("update_staging_unavailable");
    } else if (handleIsTrustedDirectory(*folder, false)) {
      return {};
    }
  }
  // Eight random bytes give the 16 hex digits, so objects moved aside earlier do not collide with
  // this one.
  Result<std::string> suffix = ids::RandomHex(8);
  if (!suffix) return CodeError("update_staging_untrusted");
  std::filesystem::path aside = path;
  aside += std::string(kUntrustedSuffix) + *suffix;
  std::error_code ec;
  // The rename moves a link itself, not its target, and stays within the same parent folder.
  std::filesystem::rename(path, aside, ec);
  if (ec) return CodeError("update_staging_untrusted");
  return {};
}

Status secureDirectory(const std::filesystem::path& path) {
  Result<FileHandle> folder = OpenFolder(path, platform::FileAccess::kRead);
  if (!folder) return CodeError("update_staging_unavailable");
  // The owner comes first because on Windows an owner can rewrite the access list, so a new list
  // on another account's folder would protect nothing.
  if (!handleIsTrustedDirectory(*folder, false)) return CodeError("update_staging_untrusted");
  // Set on the handle that was just judged, so a name swapped meanwhile gains nothing.
  if (Status s = platform::SetDacl(*folder, kStagingFolderSddl); !s) return s;
  if (!handleIsTrustedDirectory(*folder, true)) return CodeError("update_staging_untrusted");
  return {};
}

Status protectUpdateDirectory(const std::filesystem::path& path) {
  // This has to precede MkdirAll, which would otherwise meet the foreign object under the name.
  if (Status s = quarantineUntrustedDirectory(path); !s) return s;
  if (Status s = fs::MkdirAll(path); !s) return s;
  return secureDirectory(path);
}

Status verifyTrustedDirectory(const std::filesystem::path& path) {
  // No data access is requested, since only attributes and the security descriptor are read.
  Result<FileHandle> folder = OpenFolder(path, platform::FileAccess::kNone);
  if (!folder) return CodeError("update_staging_unavailable");
  if (!handleIsTrustedDirectory(*folder, true)) return CodeError("update_staging_untrusted");
  return {};
}

Status protectPathDACL(const std::filesystem::path& path) {
  Result<platform::FileInfo> info = platform::LinkInfo(path);
  if (!info || info->type == platform::FileType::kLink)
    return CodeError("update_path_type_invalid");
  return platform::SetDacl(
      path, info->type == platform::FileType::kFolder ? kStagingFolderSddl : kStagingFileSddl);
}

Status ensureNotReparse(const std::filesystem::path& path, bool directory) {
  Result<platform::FileInfo> info = platform::LinkInfo(path);
  // The port's own error is passed on, so a missing name stays distinct from a rejected link.
  if (!info) return info.error();
  if ((info->attributes & platform::kFileAttributeReparsePoint) != 0 ||
      (directory && (info->attributes & platform::kFileAttributeDirectory) == 0)) {
    return CodeError("reparse_path_rejected");
  }
  return {};
}

Result<FileHandle> openImmutableArtifact(const std::filesystem::path& path) {
  Result<FileHandle> file = platform::OpenNoFollow(path, {.access = platform::FileAccess::kRead});
  if (!file) {
    if (platform::IsReparseRefused(file.error())) return CodeError("artifact_file_type_invalid");
    return file.error();
  }
  Result<platform::FileInfo> info = platform::Info(*file);
  if (!info || info->type != platform::FileType::kRegular) {
    return CodeError("artifact_file_type_invalid");
  }
  return file;
}

Status hashOpenFile(HandleRef file, int64_t expected_size, std::string_view expected_sha256) {
  // The digest comparison below is between plain strings and HexEncode writes lowercase, so an
  // expected hash in uppercase is refused here as bad metadata instead of failing later as a
  // mismatch.
  if (!file.valid() || expected_size <= 0 || !FullMatch(expected_sha256, UpdatePatterns().sha256)) {
    return CodeError("artifact_metadata_invalid");
  }
  if (!platform::SeekFile(file, 0)) return CodeError("artifact_seek_failed");
  constexpr size_t kChunk = 256 * 1024;
  crypto::Sha256Hasher hasher;
  // The extra byte exposes a file that is too long without reading all of it. With an expected
  // size of 9 the limit is 10: a 9-byte file ends on an empty read with a total of 9, while a
  // longer one stops at 10 and mismatches. The cast comes before the addition, so the largest
  // int64_t does not overflow.
  const uint64_t limit = static_cast<uint64_t>(expected_size) + 1;
  uint64_t total = 0;
  while (total < limit) {
    Result<std::string> piece = platform::ReadFileAt(
        file, total, static_cast<size_t>(std::min<uint64_t>(kChunk, limit - total)));
    if (!piece) return CodeError("artifact_size_mismatch");
    if (piece->empty()) break;
    hasher.Update(*piece);
    total += piece->size();
  }
  if (total != static_cast<uint64_t>(expected_size)) return CodeError("artifact_size_mismatch");
  if (crypto::HexEncode(hasher.Finish()) != expected_sha256)
    return CodeError("artifact_hash_mismatch");
  if (!platform::SeekFile(file, 0)) return CodeError("artifact_seek_failed");
  return {};
}

Status ensureFileSize(HandleRef file, int64_t expected) {
  Result<platform::FileInfo> info = platform::Info(file);
  if (!info) return CodeError("artifact_information_unavailable");
  // The sign is tested before the cast, which would turn -1 into a huge unsigned size.
  if (info->type != platform::FileType::kRegular || expected < 0 ||
      info->size != static_cast<uint64_t>(expected)) {
    return CodeError("artifact_size_mismatch");
  }
  return {};
}

Status copyExecutable(const std::filesystem::path& source,
                      const std::filesystem::path& destination) {
  if (source.empty()) return CodeError("worker_source_unavailable");
  Result<platform::FileInfo> target = platform::LinkInfo(destination);
  if (!target) {
    // A missing destination is the normal first copy; any other failed lookup stops before
    // something is opened.
    if (!NotFound(target.error())) return CodeError("worker_target_unavailable");
  } else {
    if (target->type == platform::FileType::kFolder || target->type == platform::FileType::kLink) {
      return CodeError("worker_target_type_invalid");
    }
    if (!ensureNotReparse(destination, false)) return CodeError("worker_target_type_invalid");
  }
  Result<FileHandle> in = platform::OpenNoFollow(source, {.access = platform::FileAccess::kRead});
  if (!in) return in.error();
  if (!ensureNotReparse(source, false)) return CodeError("worker_source_type_invalid");
  // The source is already open and checked, so a missing or refused source fails before the
  // destination is created or truncated.
  Result<FileHandle> out = platform::OpenNoFollow(
      destination,
      {.access = platform::FileAccess::kWrite, .create = platform::FileCreate::kCreateOrTruncate});
  if (!out) return out.error();
  constexpr size_t kChunk = 256 * 1024;
  for (uint64_t at = 0;;) {
    Result<std::string> piece = platform::ReadFileAt(*in, at, kChunk);
    if (!piece) return piece.error();
    if (piece->empty()) break;
    if (Status s = platform::WriteFile(*out, *piece); !s) return s;
    at += piece->size();
  }
  if (Status s = platform::FlushFile(*out); !s) return s;
  // The handle is closed before the list is applied, because protectPathDACL works by name.
  out->Reset();
  return protectPathDACL(destination);
}

Status writeAtomic(const std::filesystem::path& path, std::string_view data) {
  // The temporary file sits in the target's own folder, so the rename stays on one volume and
  // readers see either the old content or the new.
  Result<std::filesystem::path> temp = fs::WriteTempExclusive(path.parent_path(), ".update-", data,
                                                              fs::FileSharing::kOwnerOnly, ".tmp");
  if (!temp) return temp.error();
  // The list is set before the rename, so the final name does not show the new data under a weaker
  // list.
  Status s = protectPathDACL(*temp);
  if (s) {
    std::error_code ec;
    std::filesystem::rename(*temp, path, ec);
    if (ec) s = fs::ErrnoError(ec.value(), "rename", *temp);
  }
  // Reached by a failed list as well as a failed rename; the first error is returned and a failure
  // to remove the file is ignored.
  if (!s) {
    IgnoreError(fs::RemoveFile(*temp, true));
    return s;
  }
  // An error from here means the list could not be set by the final name; the new data is already
  // in place by then.
  return protectPathDACL(path);
}

Result<std::string> readBoundedFile(const std::filesystem::path& path, size_t limit) {
  Result<fs::CappedRead> read = fs::ReadCapped(path, limit);
  if (!read) return read.error();
  if (read->too_large) return CodeError("file_size_invalid");
  return std::move(read->data);
}

}  // namespace vantora::update
