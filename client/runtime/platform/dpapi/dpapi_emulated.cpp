#include "client/runtime/platform/dpapi/dpapi_emulated.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/internal/crypto/aes_gcm.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

// Blob: magic, version, SID length, SID text (the account), nonce, ciphertext, tag. Everything
// before the nonce is authenticated as associated data.
constexpr std::string_view kMagic = "VNDP";
constexpr uint8_t kVersion = 1;
constexpr char kKeyFileName[] = "key";

Error Damaged(std::string_view why) {
  return Error::Win(win::kErrorInvalidData,
                    "unprotect: the data is invalid (" + std::string(why) + ")");
}

Error OtherAccount(std::string_view why) {
  return Error::Win(win::kNteBadKeyState, "unprotect: key not valid for use in specified state (" +
                                              std::string(why) + ")");
}

Error KeyUnusable(const std::filesystem::path& path, std::string_view why) {
  return Error::Win(win::kErrorAccessDenied,
                    "DPAPI key " + path.string() + " is not usable: " + std::string(why));
}

// dpapi/ must stay such that no account can remove or replace another's key folder: owned by
// root (or by this account, for a per-account machine root), and sticky if others may write.
Result<FileHandle> OpenKeyRoot() {
  const std::filesystem::path folder = DpapiKeyFolder();
  Result<FileHandle> handle = OpenNoFollowFlags(folder, O_RDONLY | O_DIRECTORY);
  if (!handle) return handle.error();
  Result<PosixFileInfo> info = PosixInfo(handle->fd());
  if (!info) return info.error();
  if (info->uid != 0 && info->uid != geteuid()) {
    return KeyUnusable(folder, "key folder owned by uid " + std::to_string(info->uid));
  }
  if ((info->mode & (S_IWGRP | S_IWOTH)) && !(info->mode & S_ISVTX)) {
    return KeyUnusable(folder, "key folder writable by others without the sticky bit");
  }
  return handle;
}

// The names an account's key folders may have: "<uid>", and "<uid>.<suffix>" for one the
// account had to make because another account took "<uid>" first.
std::string MainFolderName(uid_t uid) { return std::to_string(uid); }

bool IsSpareFolderName(std::string_view name, uid_t uid) {
  const std::string prefix = MainFolderName(uid) + ".";
  return name.size() > prefix.size() && name.starts_with(prefix);
}

// Opens `name` in dpapi/ when it is a key folder of `uid`: a folder, not a link, owned by `uid`
// and closed to everyone else. Anything else there was made by someone else and is never used.
std::optional<FileHandle> OpenAccountFolder(int rootfd, const std::string& name, uid_t uid) {
  FileHandle folder(openat(rootfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  Result<PosixFileInfo> info = PosixInfo(folder.fd());
  if (!info || info->uid != uid || (info->mode & 077) != 0) return std::nullopt;
  return folder;
}

// The account's key folders: the main one first, then spare ones in name order.
std::vector<std::pair<std::string, FileHandle>> AccountFolders(int rootfd, uid_t uid) {
  std::vector<std::pair<std::string, FileHandle>> folders;
  if (std::optional<FileHandle> main = OpenAccountFolder(rootfd, MainFolderName(uid), uid)) {
    folders.emplace_back(MainFolderName(uid), std::move(*main));
  }
  std::vector<std::string> spare;
  if (Result<std::vector<std::string>> names = ListFolder(rootfd, DpapiKeyFolder())) {
    for (std::string& name : *names) {
      if (IsSpareFolderName(name, uid)) spare.push_back(std::move(name));
    }
  }
  std::sort(spare.begin(), spare.end());
  for (std::string& name : spare) {
    if (std::optional<FileHandle> folder = OpenAccountFolder(rootfd, name, uid)) {
      folders.emplace_back(std::move(name), std::move(*folder));
    }
  }
  return folders;
}

// Reads the key in one of the account's folders. Code 2 when there is none.
Result<SecretBytes> LoadKeyIn(int folderfd, uid_t uid, const std::filesystem::path& path) {
  FileHandle file(openat(folderfd, kKeyFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ELOOP) return KeyUnusable(path, "a link");
    return fs::ErrnoError(errno, "open", path);
  }
  Result<PosixFileInfo> info = PosixInfo(file.fd());
  if (!info) return info.error();
  if (!S_ISREG(info->mode)) return KeyUnusable(path, "not a regular file");
  if (info->uid != uid) return KeyUnusable(path, "owned by uid " + std::to_string(info->uid));
  if (info->mode & 077) return KeyUnusable(path, "readable or writable by others");
  if (info->links != 1) return KeyUnusable(path, "has other names");
  if (info->size != crypto::kAes256KeySize) return KeyUnusable(path, "wrong size");
  crypto::Bytes key(crypto::kAes256KeySize);
  size_t used = 0;
  while (used < key.size()) {
    ssize_t n = read(file.fd(), key.data() + used, key.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      crypto::SecureWipe(key);
      return KeyUnusable(path, "short read");
    }
    used += static_cast<size_t>(n);
  }
  return SecretBytes(std::move(key));
}

// This account's keys, the one of its main folder first; with `first_only`, at most one.
Result<std::vector<SecretBytes>> LoadKeys(uid_t uid, bool first_only) {
  Result<FileHandle> root = OpenKeyRoot();
  if (!root) return root.error();
  std::vector<SecretBytes> keys;
  for (auto& [name, folder] : AccountFolders(root->fd(), uid)) {
    Result<SecretBytes> key = LoadKeyIn(folder.fd(), uid, DpapiKeyFolder() / name / kKeyFileName);
    if (!key) {
      if (fs::IsNotFound(key.error())) continue;
      return key.error();
    }
    keys.push_back(std::move(*key));
    if (first_only) break;
  }
  return keys;
}

// A key folder of this account to put a new key in: the main one, made when missing; a spare one
// with a random name when another account took the main name.
struct MadeFolder {
  FileHandle folder;
  std::filesystem::path path;
};
Result<MadeFolder> MakeAccountFolder(int rootfd, uid_t uid) {
  std::string name = MainFolderName(uid);
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (mkdirat(rootfd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return fs::ErrnoError(errno, "create", DpapiKeyFolder() / name);
    }
    if (std::optional<FileHandle> folder = OpenAccountFolder(rootfd, name, uid)) {
      return MadeFolder{std::move(*folder), DpapiKeyFolder() / name};
    }
    Result<std::string> suffix = ids::RandomHex(8);
    if (!suffix) return suffix.error();
    name = MainFolderName(uid) + "." + *suffix;
  }
  return KeyUnusable(DpapiKeyFolder(), "no key folder of its own could be made");
}

// Writes a fresh key into the account's folder unless one is there already (another process of
// the account may win the race; its key is used then).
Status CreateKey(uid_t uid) {
  if (Status s = EnsureDpapiKeyFolder(); !s) return s;
  Result<FileHandle> root = OpenKeyRoot();
  if (!root) return root.error();
  Result<MadeFolder> made = MakeAccountFolder(root->fd(), uid);
  if (!made) return made.error();
  const int dirfd = made->folder.fd();
  Result<std::string> temp = ids::RandomHex(8);
  if (!temp) return temp.error();
  const std::string temp_name = ".key-" + *temp;
  const std::filesystem::path shown = made->path / temp_name;
  FileHandle file(
      openat(dirfd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return fs::ErrnoError(errno, "create", shown);
  std::array<uint8_t, crypto::kAes256KeySize> fresh{};
  Status s = ids::RandomBytes(fresh);
  if (s && (fchmod(file.fd(), 0600) != 0 ||
            write(file.fd(), fresh.data(), fresh.size()) != static_cast<ssize_t>(fresh.size()) ||
            fsync(file.fd()) != 0)) {
    s = fs::ErrnoError(errno, "write", shown);
  }
  crypto::SecureWipe(std::span<uint8_t>(fresh));
  file.Reset();
  // A hard link never replaces a key that is already there.
  if (s && linkat(dirfd, temp_name.c_str(), dirfd, kKeyFileName, 0) != 0 && errno != EEXIST) {
    s = fs::ErrnoError(errno, "publish", made->path / kKeyFileName);
  }
  unlinkat(dirfd, temp_name.c_str(), 0);
  if (s && fsync(dirfd) != 0) s = fs::ErrnoError(errno, "fsync", made->path);
  return s;
}

Result<SecretBytes> LoadOrCreateKey(uid_t uid) {
  for (int round = 0; round < 2; ++round) {
    Result<std::vector<SecretBytes>> keys = LoadKeys(uid, /*first_only=*/true);
    if (!keys && !fs::IsNotFound(keys.error())) return keys.error();
    if (keys && !keys->empty()) return std::move(keys->front());
    if (round == 0) {
      if (Status s = CreateKey(uid); !s) return s.error();
    }
  }
  return KeyUnusable(DpapiKeyFolder(), "the new key cannot be read back");
}

std::string AccountText() { return SidForUid(geteuid()).ToString(); }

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
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { Wipe(); }

void SecretBytes::Wipe() {
  crypto::SecureWipe(bytes_);
  bytes_.clear();
}

Status EnsureDpapiKeyFolder() {
  if (Status s = EnsureMachineRoot(); !s) return s;
  Result<FileHandle> root = OpenKeyRoot();
  if (!root) return root.error();
  return OkStatus();
}

std::filesystem::path DpapiKeyFolder() { return MachinePath(kDpapiFolder); }

std::filesystem::path DpapiKeyPath(uid_t uid) {
  return DpapiKeyFolder() / MainFolderName(uid) / kKeyFileName;
}

Result<crypto::Bytes> Protect(crypto::ByteView plaintext) {
  const std::string sid = AccountText();
  Result<SecretBytes> key = LoadOrCreateKey(geteuid());
  if (!key) return Error::Context("protect", key.error());
  std::array<uint8_t, crypto::kGcmNonceSize> nonce{};
  if (Status s = ids::RandomBytes(nonce); !s) return s.error();
  crypto::Bytes blob = Header(sid);
  Result<crypto::Bytes> sealed = crypto::Aes256GcmSeal(key->view(), nonce, plaintext, blob);
  if (!sealed) return Error::Context("protect", sealed.error());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

Result<SecretBytes> Unprotect(crypto::ByteView blob) {
  const size_t fixed = kMagic.size() + 2;
  if (blob.size() < fixed || !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
    return Damaged("not a protected blob");
  }
  if (blob[kMagic.size()] != kVersion) return Damaged("unknown version");
  const size_t sid_size = blob[kMagic.size() + 1];
  const size_t header_size = fixed + sid_size;
  if (blob.size() < header_size + crypto::kGcmNonceSize + crypto::kGcmTagSize) {
    return Damaged("truncated");
  }
  const std::string sid(reinterpret_cast<const char*>(blob.data() + fixed), sid_size);
  if (!IsValidSid(sid)) return Damaged("bad account");
  if (sid != AccountText()) return OtherAccount("made by another account");
  Result<std::vector<SecretBytes>> keys = LoadKeys(geteuid(), /*first_only=*/false);
  if (!keys && !fs::IsNotFound(keys.error())) return Error::Context("unprotect", keys.error());
  if (!keys || keys->empty()) return OtherAccount("this account has no key");
  // An account normally has one key; one that found its main folder taken has more.
  for (const SecretBytes& key : *keys) {
    Result<crypto::Bytes> opened = crypto::Aes256GcmOpen(
        key.view(), blob.subspan(header_size, crypto::kGcmNonceSize),
        blob.subspan(header_size + crypto::kGcmNonceSize), blob.first(header_size));
    if (opened) return SecretBytes(std::move(*opened));
  }
  return Damaged("authentication failed");
}

}  // namespace vantora::platform
