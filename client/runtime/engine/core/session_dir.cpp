/*
 * Creates and removes the private folder a run works in, guards a key folder with a locked lease
 * file, and sweeps away key folders that nobody holds any more. The lease ties these together: a
 * run writes the marker and keeps the lock, and the sweep tries the same lock to learn whether
 * that run is alive. The sweep deletes a folder only after name, file types, marker and lock
 * agree. An entry that fails these checks is counted as skipped, while a failed deletion ends the
 * sweep with an error.
 */
#include "client/runtime/engine/core/session_dir.h"

#include <algorithm>
#include <string>
#include <vector>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/identity/account_map.h"

namespace vantora::engine {
namespace {

namespace stdfs = std::filesystem;

constexpr int kNameAttempts = 10;

Error IoError(const Error& err, std::string_view what) {
  return Error::WithText("io_error", std::string(what) + ": " + err.Text());
}

bool IsRegularNoLink(const stdfs::path& path) {
  Result<platform::FileInfo> info = platform::LinkInfo(path);
  return info && (info->attributes & platform::kFileAttributeReparsePoint) == 0 &&
         info->type == platform::FileType::kRegular;
}

// Names in the folder, sorted as the system lists them.
Result<std::vector<std::string>> ListNames(const stdfs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // An error ends the loop just as the end iterator does, so the code is looked at again
  // afterwards: a listing broken off halfway must not pass for a short one.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error::WithText("io_error", "list " + dir.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool IsPrivateDirName(std::string_view name) {
  if (!name.starts_with(kPrivateDirPrefix)) return false;
  return ids::IsLowerHex(name.substr(kPrivateDirPrefix.size()), 32);
}

Result<stdfs::path> NewPrivateSessionDir(const stdfs::path& work_root) {
  // The P keeps entries of the parent folder from being inherited, which could let other accounts
  // in.
  const std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" +
                           platform::ProcessUserSid().ToString() + ")";
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // 16 random bytes give the 32 digits IsPrivateDirName asks for. Only a name that is already
    // taken leads to another attempt.
    Result<std::string> suffix = ids::RandomHex(16);
    if (!suffix) return suffix.error();
    stdfs::path dir = work_root / (std::string(kPrivateDirPrefix) + *suffix);
    Result<platform::FileHandle> made = platform::CreateDirectoryWithSecurity(dir, sddl);
    if (made) return dir;
    if (!made.error().HasWinCode(win::kErrorAlreadyExists)) return made.error();
  }
  return Error::Win(win::kErrorAlreadyExists, "private session folder names all exist");
}

void RemovePrivateSessionDir(const stdfs::path& dir) {
  // Read before the removal, because the record is dropped by the folder's id, which cannot be
  // read once the folder is gone.
  Result<platform::FileInfo> info = platform::LinkInfo(dir);
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  // A side record left behind describes a folder that no longer exists.
  if (!ec && info) (void)platform::ForgetSecurity(info->id);
}

Result<platform::FileHandle> SecretLease(const stdfs::path& path, bool create) {
  Result<platform::FileHandle> file =
      platform::OpenNoFollow(path, {.access = platform::FileAccess::kReadWrite,
                                    .create = create ? platform::FileCreate::kOpenOrCreate
                                                     : platform::FileCreate::kOpenExisting});
  if (!file) return file.error();
  // No sharing: the lock belongs to this open, so any other opener (this process included)
  // that takes the same lock fails at once.
  Result<bool> locked = platform::TryLockOpen(*file);
  if (!locked) return IoError(locked.error(), "lock lease");
  // The sweep relies on this exact code to count a folder as active instead of failing.
  if (!*locked) {
    return Error::Win(win::kErrorSharingViolation, "the lease is held by another run");
  }
  // Emptied only once the lock is held: truncating at the open would wipe the marker of a run that
  // still holds the lease.
  if (create) {
    if (Status s = platform::TruncateFile(*file, 0); !s) {
      return IoError(s.error(), "truncate lease");
    }
    if (Status s = platform::WriteFile(*file, kNimbarLeaseMarker); !s) {
      return IoError(s.error(), "write lease");
    }
    if (Status s = platform::FlushFile(*file); !s) {
      return IoError(s.error(), "flush lease");
    }
  }
  return file;
}

Result<SecretSession> AcquireSecretSession(const stdfs::path& dir) {
  Result<platform::FileHandle> lease = SecretLease(dir / kNimbarLeaseFile, true);
  if (!lease) return lease.error();
  return SecretSession(std::move(*lease));
}

bool NoReparse(const stdfs::path& path) {
  Result<platform::FileInfo> info = platform::LinkInfo(path);
  return info && (info->attributes & platform::kFileAttributeReparsePoint) == 0;
}

SecretRecoveryResult RecoverSecretSessions(const stdfs::path& root) {
  SecretRecoveryResult out;
  auto fail = [&out]() -> SecretRecoveryResult& {
    out.status = ErrSecretRecovery;
    return out;
  };
  if (!root.is_absolute()) return fail();
  std::error_code ec;
  // Does not follow a link, so a dangling link counts as existing and is refused by the walk
  // below, not taken for an absent root.
  stdfs::file_status st = stdfs::symlink_status(root, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail();
  if (!stdfs::exists(st)) return out;
  stdfs::path clean = root.lexically_normal();
  // Neither the root nor a folder above it may be a link, or the deletions could land elsewhere.
  // For /a/b this checks /a/b, /a and /.
  for (stdfs::path p = clean;; p = p.parent_path()) {
    if (!NoReparse(p)) return fail();
    if (p == p.root_path() || p.parent_path() == p) break;
  }
  Result<std::vector<std::string>> names = ListNames(clean);
  if (!names) return fail();

  for (const std::string& name : *names) {
    stdfs::path dir = clean / name;
    Result<platform::FileInfo> info = platform::LinkInfo(dir);
    if (!IsPrivateDirName(name) || !info || info->type != platform::FileType::kFolder ||
        (info->attributes & platform::kFileAttributeReparsePoint) != 0) {
      ++out.report.Skipped;
      continue;
    }
    stdfs::path lease_path = dir / kNimbarLeaseFile;
    // NoReparse is also false for a missing file, so a folder without a lease is skipped here
    // instead of failing at the open and ending the sweep.
    if (!NoReparse(dir) || !NoReparse(lease_path)) {
      ++out.report.Skipped;
      continue;
    }
    Result<platform::FileHandle> lease = SecretLease(lease_path, false);
    if (!lease) {
      if (lease.error().HasWinCode(win::kErrorSharingViolation)) {
        ++out.report.Active;
        continue;
      }
      return fail();
    }
    // One byte more than the marker is asked for, so that a longer file differs: the marker has 26
    // bytes, and up to 27 are read.
    Result<std::string> content = platform::ReadFileAt(*lease, 0, kNimbarLeaseMarker.size() + 1);
    Result<std::vector<std::string>> entries = ListNames(dir);
    bool stale = content && entries && *content == kNimbarLeaseMarker;
    if (stale) {
      for (const std::string& entry : *entries) {
        if ((entry != kNimbarLeaseFile && entry != kNimbarKeyFile) ||
            !IsRegularNoLink(dir / entry)) {
          stale = false;
          break;
        }
      }
    }
    if (!stale) {
      lease->Reset();
      ++out.report.Skipped;
      continue;
    }
    // The key goes first and under the lease, so if a later step fails, the folder left behind no
    // longer holds it.
    if (!fs::RemoveFile(dir / kNimbarKeyFile, true)) return fail();
    lease->Reset();
    if (!fs::RemoveFile(lease_path, false)) return fail();
    if (!platform::RemoveEmptyFolder(dir)) return fail();
    // A side record left behind describes a folder that no longer exists.
    (void)platform::ForgetSecurity(info->id);
    ++out.report.Removed;
  }
  return out;
}

}  // namespace vantora::engine
