/*
 * Seals and opens small blobs with AES-256-GCM under a random key kept per account in a shared
 * folder. Protect loads the account's key, creating it if there is none, and writes a header
 * naming the account, then the nonce and the sealed data. Unprotect checks the layout and the
 * account before it loads the key, so each kind of failure gets its own code. Every key load first
 * checks the folder and then the key file's type, owner, mode, link count and size. Key bytes are
 * returned in SecretBytes, which wipes them on destruction.
 */
#include "client/runtime/platform/dpapi/dpapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "client/runtime/internal/crypto/aes_gcm.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

// Blob: magic, version, SID length, SID text (the account), nonce, ciphertext, tag. Everything
// before the nonce is authenticated as associated data.
constexpr std::string_view kMagic = "VNDP";
constexpr uint8_t kVersion = 1;
// Everyone may add entries, but the sticky bit lets only an entry's owner, the folder's owner or a
// privileged process remove or rename it.
constexpr mode_t kFolderMode = 01777;
constexpr uint32_t kWinAccessDenied = 5;

Error Damaged(std::string_view why) {
  return Error::Win(kWinInvalidData, "unprotect: the data is invalid (" + std::string(why) + ")");
}

Error OtherAccount(std::string_view why) {
  return Error::Win(kWinBadKeyState, "unprotect: key not valid for use in specified state (" +
                                         std::string(why) + ")");
}

Error KeyUnusable(const std::filesystem::path& path, std::string_view why) {
  return Error::Win(kWinAccessDenied,
                    "DPAPI key " + path.string() + " is not usable: " + std::string(why));
}

// The folder must stay such that no account can remove or replace another's key: owned by
// root (or by this account, for a per-user machine root), and sticky if others may write.
Status CheckFolder(const std::filesystem::path& folder) {
  // O_PATH gives a descriptor good enough for metadata without needing read permission on the
  // folder.
  Result<FileHandle> handle = OpenNoFollow(folder, O_PATH | O_DIRECTORY);
  if (!handle) return handle.error();
  Result<FileInfo> info = Info(handle->fd());
  if (!info) return info.error();
  if (info->uid != 0 && info->uid != geteuid()) {
    return KeyUnusable(folder, "key folder owned by uid " + std::to_string(info->uid));
  }
  // Mode 01777 passes, 0777 is refused, and 0755 passes without the sticky bit because only the
  // owner can write.
  if ((info->mode & (S_IWGRP | S_IWOTH)) && !(info->mode & S_ISVTX)) {
    return KeyUnusable(folder, "key folder writable by others without the sticky bit");
  }
  return OkStatus();
}

// Reads this account's key. Code 2 when there is none.
Result<SecretBytes> LoadKey(uid_t uid) {
  const std::filesystem::path path = DpapiKeyPath(uid);
  if (Status folder = CheckFolder(DpapiKeyFolder()); !folder) return folder.error();
  Result<FileHandle> file = OpenNoFollow(path, O_RDONLY);
  if (!file) {
    if (IsReparseRefused(file.error())) return KeyUnusable(path, "a link");
    return file.error();
  }
  // The checks below use the open descriptor, so they describe the very file that is read
  // afterwards, even if the path is changed meanwhile.
  Result<FileInfo> info = Info(file->fd());
  if (!info) return info.error();
  // A key another account planted or can read is never used.
  if (!S_ISREG(info->mode)) return KeyUnusable(path, "not a regular file");
  if (info->uid != uid) return KeyUnusable(path, "owned by uid " + std::to_string(info->uid));
  if (info->mode & 077) return KeyUnusable(path, "readable or writable by others");
  // A second hard link would mean the key file can also be reached under another name.
  if (info->links != 1) return KeyUnusable(path, "has other names");
  if (info->size != crypto::kAes256KeySize) return KeyUnusable(path, "wrong size");
  crypto::Bytes key(crypto::kAes256KeySize);
  size_t used = 0;
  // read may deliver fewer bytes than asked, so the loop continues from `used`. An interrupted
  // call is retried; end of file before the full key counts as a short read.
  while (used < key.size()) {
    ssize_t n = read(file->fd(), key.data() + used, key.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The bytes read so far are not yet in a SecretBytes, so no destructor would wipe them.
      crypto::SecureWipe(key);
      return KeyUnusable(path, "short read");
    }
    used += static_cast<size_t>(n);
  }
  return SecretBytes(std::move(key));
}

// Creates the key once; when another process of the account wins the race, its key is used.
Result<SecretBytes> CreateKey(uid_t uid) {
  if (Status s = EnsureDpapiKeyFolder(); !s) return s.error();
  std::string fresh(crypto::kAes256KeySize, '\0');
  Status random =
      ids::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(fresh.data()), fresh.size()));
  if (!random) return random.error();
  Result<std::filesystem::path> temp = fs::WriteTempExclusive(DpapiKeyFolder(), ".key-", fresh);
  // Wiped before the write result is looked at, so the key does not stay in this buffer on either
  // path.
  crypto::SecureWipe(std::span<char>(fresh.data(), fresh.size()));
  if (!temp) return temp.error();
  // Publishing must not replace an existing key: blobs already sealed under that key could no
  // longer be opened.
  Status published = fs::PublishNoReplace(*temp, DpapiKeyPath(uid));
  if (!published) {
    (void)fs::RemoveFile(*temp, true);
    if (!fs::IsAlreadyExists(published.error())) return published.error();
  }
  // Reading the file back, instead of returning the bytes just made, gives the winner's key after
  // a lost race and puts the new file through the same checks.
  return LoadKey(uid);
}

Result<SecretBytes> LoadOrCreateKey(uid_t uid) {
  Result<SecretBytes> key = LoadKey(uid);
  // Only a missing key leads to creation. A key that exists but is refused is reported to the
  // caller.
  if (key || !fs::IsNotFound(key.error())) return key;
  return CreateKey(uid);
}

std::string AccountText() { return SidForUid(geteuid()).ToString(); }

// The length takes one byte. For the 8-character SID S-1-5-18 the header is 4 + 1 + 1 + 8 = 14
// bytes.
crypto::Bytes Header(const std::string& sid) {
  crypto::Bytes header(kMagic.begin(), kMagic.end());
  header.push_back(kVersion);
  header.push_back(static_cast<uint8_t>(sid.size()));
  header.insert(header.end(), sid.begin(), sid.end());
  return header;
}

}  // namespace

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this test, assigning an object to itself would wipe its own secret.
  if (this != &other) {
    // The old secret must be wiped before its buffer is given up to the incoming one.
    Wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { Wipe(); }

void SecretBytes::Wipe() {
  // Has to come before clear, which sets the size to zero without erasing the memory, leaving
  // nothing for a later wipe to cover.
  crypto::SecureWipe(bytes_);
  bytes_.clear();
}

Status EnsureDpapiKeyFolder() {
  const std::filesystem::path folder = DpapiKeyFolder();
  // mkdir creates a single level, so the parent has to exist first.
  if (Status s = EnsureMachineFolder(folder.parent_path()); !s) return s;
  // Only the process that made the folder sets its mode; with a umask of 022, mkdir alone would
  // leave 01755. An existing folder is not an error, and both cases end in CheckFolder.
  if (mkdir(folder.c_str(), kFolderMode) == 0) {
    // mkdir applies the umask; other accounts need the exact mode to add their keys.
    if (chmod(folder.c_str(), kFolderMode) != 0) return fs::ErrnoError(errno, "chmod", folder);
  } else if (errno != EEXIST) {
    return fs::ErrnoError(errno, "mkdir", folder, fs::ExistsCode::kAlreadyExists);
  }
  return CheckFolder(folder);
}

std::filesystem::path DpapiKeyFolder() { return MachinePath("dpapi"); }

std::filesystem::path DpapiKeyPath(uid_t uid) {
  return DpapiKeyFolder() / (std::to_string(uid) + ".key");
}

Result<crypto::Bytes> Protect(crypto::ByteView plaintext) {
  const std::string sid = AccountText();
  Result<SecretBytes> key = LoadOrCreateKey(geteuid());
  if (!key) return Error::Context("protect", key.error());
  std::array<uint8_t, crypto::kGcmNonceSize> nonce{};
  // Every call needs a new nonce: repeating one under the same key breaks GCM's secrecy and
  // authentication.
  if (Status s = ids::RandomBytes(nonce); !s) return s.error();
  crypto::Bytes blob = Header(sid);
  // At this point `blob` holds just the header, which is passed as associated data. The nonce and
  // sealed bytes may be appended only afterwards.
  Result<crypto::Bytes> sealed = crypto::Aes256GcmSeal(key->view(), nonce, plaintext, blob);
  if (!sealed) return Error::Context("protect", sealed.error());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

Result<SecretBytes> Unprotect(crypto::ByteView blob) {
  const size_t fixed = kMagic.size() + 2;
  // Six bytes must be there before the version at index 4 and the SID length at index 5 can be
  // read.
  if (blob.size() < fixed || !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
    return Damaged("not a protected blob");
  }
  if (blob[kMagic.size()] != kVersion) return Damaged("unknown version");
  const size_t sid_size = blob[kMagic.size() + 1];
  const size_t header_size = fixed + sid_size;
  // The SID length comes from the blob itself, so the total is checked before the SID is read.
  // Equality is accepted: that is a blob sealing empty plaintext.
  if (blob.size() < header_size + crypto::kGcmNonceSize + crypto::kGcmTagSize) {
    return Damaged("truncated");
  }
  const std::string sid(reinterpret_cast<const char*>(blob.data() + fixed), sid_size);
  if (!IsValidSid(sid)) return Damaged("bad account");
  // Compared before the key is loaded, so another account's blob is reported as such and not as
  // damage.
  if (sid != AccountText()) return OtherAccount("made by another account");
  Result<SecretBytes> key = LoadKey(geteuid());
  if (!key) {
    // Opening never creates a key, since a new one could not open an existing blob.
    if (fs::IsNotFound(key.error())) return OtherAccount("this account has no key");
    return Error::Context("unprotect", key.error());
  }
  Result<crypto::Bytes> opened = crypto::Aes256GcmOpen(
      key->view(), blob.subspan(header_size, crypto::kGcmNonceSize),
      blob.subspan(header_size + crypto::kGcmNonceSize), blob.first(header_size));
  // Changed header, nonce, ciphertext or tag bytes all end here, as does a blob sealed under a
  // different key.
  if (!opened) return Damaged("authentication failed");
  return SecretBytes(std::move(*opened));
}

}  // namespace vantora::platform
