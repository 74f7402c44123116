/*
 * Keeps one encrypted resume handle in a slot file and lets callers load, save, clear or swap it.
 * The changing calls parse their arguments first, then take the folder's lock, read the slot,
 * compare it and only then touch the file. loadLocked and writeLocked take no lock themselves and
 * rely on the caller holding it. The managed store wraps the same class with another scope, which
 * picks both the slot file and the scope a handle must carry.
 */
#include "client/runtime/profile/resume/store.h"

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/profile/protectedfile/protected_file.h"
#include "client/runtime/profile/temp_file.h"

namespace vantora::profile {
namespace {

// A stored handle may gain an operation but not lose or change one. With equal epoch and key, a
// stored empty operation accepts any next one; a stored A accepts A but refuses B and empty. The
// arguments therefore cannot be swapped.
bool SameOwner(const ProxyResumeMetadata& stored, const ProxyResumeMetadata& next) {
  return stored.HostEpoch == next.HostEpoch && stored.RequestKey == next.RequestKey &&
         (stored.OperationID.empty() || stored.OperationID == next.OperationID);
}

}  // namespace

Result<platform::ByteLock> lockResumeMetadata(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / std::string(kResumeLockFile);
  fs::FileOps& ops = fs::Ops();
  Result<fs::NativeHandle> file = fs::Open(path, fs::OpenFor::kCreateOrOpenPrivate);
  if (!file) return file.error();
  // Not checked until the caller sees it, so the handle below is closed whether or not locking
  // worked.
  Result<platform::ByteLock> lock = platform::LockByte0Exclusive(platform::HandleRef(*file));
  // Nothing was written through this handle: a failed close loses nothing.
  (void)ops.close(*file, path);
  return lock;
}

Result<ProxyResumeStore> NewProxyResumeStore(const std::filesystem::path& dir) {
  if (!dir.is_absolute()) return Error(kErrResumeStorePathRequired);
  if (Status s = fs::MkdirAll(dir); !s) return s.error();
  // The empty scope means the proxy slot: HandleScope and SlotPath map everything but the managed
  // scope to it.
  return ProxyResumeStore(dir, "");
}

Result<ManagedTunResumeStore> NewManagedTunResumeStore(const std::filesystem::path& control) {
  if (!control.is_absolute()) return Error(kErrResumeStorePathRequired);
  const std::filesystem::path dir = control / std::string(kManagedTunFolder);
  if (Status s = fs::MkdirAll(dir); !s) return s.error();
  return ManagedTunResumeStore(ProxyResumeStore(dir, std::string(kManagedTunResumeScope)));
}

std::string_view ProxyResumeStore::HandleScope() const {
  return scope_ == kManagedTunResumeScope ? kManagedTunResumeScope : kProxyResumeScope;
}

std::filesystem::path ProxyResumeStore::SlotPath() const {
  return dir_ /
         std::string(scope_ == kManagedTunResumeScope ? kManagedTunResumeFile : kProxyResumeFile);
}

Result<ResumeLoad> ProxyResumeStore::loadLocked() const {
  Result<fs::CappedRead> file = fs::ReadCapped(SlotPath(), kMaxResumeSlotBytes);
  if (!file) {
    // No file yet is an empty slot, not a failure; other read errors go up unchanged.
    if (fs::IsNotFound(file.error())) return ResumeLoad{};
    return file.error();
  }
  // Only protected content is a slot: plain JSON here was not written by this store.
  if (file->too_large || !HasProtectedHeader(crypto::AsBytes(file->data))) {
    return Error(kErrResumeStoreUnreadable);
  }
  // unprotectProfile passes content without a header through as plain, which is why the header is
  // demanded first.
  Result<platform::SecretBytes> plain = unprotectProfile(crypto::AsBytes(file->data));
  if (!plain) return Error(kErrResumeStoreUnreadable);
  std::string text = crypto::AsString(plain->view());
  Result<ProxyResumeMetadata> handle = parseResumeMetadata(text, HandleScope());
  // Wiped before the result is looked at, so the decrypted text is cleared on the failing path as
  // well.
  crypto::SecureWipe(std::span<char>(text.data(), text.size()));
  if (!handle) return handle.error();
  return ResumeLoad{true, std::move(*handle)};
}

Status ProxyResumeStore::writeLocked(std::string_view handle) const {
  Result<crypto::Bytes> wrapped = protectProfile(crypto::AsBytes(handle));
  if (!wrapped || !HasProtectedHeader(*wrapped)) return Error(kErrResumeProtectionUnavailable);
  // The content is written beside the slot first and then put in its place, so a failed write
  // leaves the stored handle as it was.
  Result<std::filesystem::path> temp = WriteTempFile(dir_, ".resume-", ".tmp", *wrapped);
  if (!temp) return temp.error();
  Status replaced = ReplaceWith(*temp, SlotPath());
  // Best effort: the temporary is gone after a successful replace anyway.
  (void)fs::RemoveFile(*temp, true);
  return replaced;
}

Result<ResumeLoad> ProxyResumeStore::Load() const {
  Result<platform::ByteLock> lock = lockResumeMetadata(dir_);
  if (!lock) return lock.error();
  return loadLocked();
}

Status ProxyResumeStore::Save(std::string_view handle) const {
  Result<ProxyResumeMetadata> next = parseResumeMetadata(handle, HandleScope());
  if (!next) return next.error();
  // Held until return, so no other holder of this lock can change the slot between the load and
  // the write.
  Result<platform::ByteLock> lock = lockResumeMetadata(dir_);
  if (!lock) return lock.error();
  Result<ResumeLoad> stored = loadLocked();
  if (!stored) return stored.error();
  if (stored->present && !SameOwner(stored->handle, *next)) return Error(kErrResumeOwnerConflict);
  return writeLocked(handle);
}

Status ProxyResumeStore::Clear(std::string_view handle) const {
  Result<ProxyResumeMetadata> given = parseResumeMetadata(handle, HandleScope());
  if (!given) return given.error();
  Result<platform::ByteLock> lock = lockResumeMetadata(dir_);
  if (!lock) return lock.error();
  Result<ResumeLoad> stored = loadLocked();
  if (!stored) return stored.error();
  // Stricter than Save: all fields must match, operation included, and clearing an empty slot is a
  // conflict. Parsed fields are compared, so white space in the text makes no difference.
  if (!stored->present || !(stored->handle == *given)) return Error(kErrResumeOwnerConflict);
  return fs::RemoveFile(SlotPath(), false);
}

Status ProxyResumeStore::CompareSave(std::string_view handle,
                                     const std::optional<std::string>& expected) const {
  Result<ProxyResumeMetadata> next = parseResumeMetadata(handle, HandleScope());
  if (!next) return next.error();
  std::optional<ProxyResumeMetadata> want;
  if (expected) {
    Result<ProxyResumeMetadata> parsed = parseResumeMetadata(*expected, HandleScope());
    if (!parsed) return parsed.error();
    // Compares the arguments alone, so a swap between different owners is refused before the lock
    // is taken.
    if (!SameOwner(*parsed, *next)) return Error(kErrResumeOwnerConflict);
    want = std::move(*parsed);
  }
  Result<platform::ByteLock> lock = lockResumeMetadata(dir_);
  if (!lock) return lock.error();
  Result<ResumeLoad> stored = loadLocked();
  if (!stored) return stored.error();
  // Without an expected handle the slot must be empty; with one it must hold exactly that handle.
  const bool matches = want ? (stored->present && stored->handle == *want) : !stored->present;
  if (!matches) return Error(kErrResumeOwnerConflict);
  return writeLocked(handle);
}

}  // namespace vantora::profile
