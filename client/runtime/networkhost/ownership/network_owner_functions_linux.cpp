// The lease's operation table on Linux. Windows handles become descriptors kept in a table of
// their own (the lease sees only numbers); "no sharing" on the lock file becomes an exclusive
// non-blocking flock, which a second holder in this or any other process fails at once; the
// file identity is device, inode and birth time; a reparse point is a symbolic link; and the
// security descriptor is what the file's POSIX owner, mode and ACLs really grant. A held
// folder handle cannot keep its folder from being renamed here as it does on Windows (only an
// account that may write the folder above can do that); the lease's identity checks of handle
// against path see any such swap.
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/platform/filesec/byte_lock.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/posix_security_linux.h"
#include "client/runtime/platform/filesec/sddl.h"

namespace vantora::networkhost::ownership {
namespace {

// Created with this descriptor when missing: a protected DACL granting full access to
// LocalSystem and Administrators only.
constexpr std::string_view kLockFileSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Folder rights on Linux beyond those the model's generic masks name.
constexpr uint32_t kFileAddFile = 0x2;
constexpr uint32_t kFileAddSubdirectory = 0x4;
constexpr uint32_t kFileWriteEa = 0x10;
constexpr uint32_t kFileDeleteChild = 0x40;

struct OpenEntry {
  platform::FileHandle file;
  platform::ByteLock lock;  // the lock file only
  std::filesystem::path path;
};

struct OpenTable {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, OpenEntry> entries;

  NetworkOwnerHandle Add(OpenEntry entry) {
    std::lock_guard hold(mu);
    const uint64_t id = next++;
    entries.emplace(id, std::move(entry));
    return NetworkOwnerHandle{id};
  }
  // The descriptor and path of a held handle, or nothing.
  std::optional<fs::Folder> Find(NetworkOwnerHandle handle) {
    std::lock_guard hold(mu);
    auto found = entries.find(handle.value);
    if (found == entries.end()) return std::nullopt;
    return fs::Folder{found->second.file.native(), found->second.path};
  }
};

NetworkOwnerFileInfo Describe(const platform::FileInfo& info) {
  return NetworkOwnerFileInfo{info.id, info.attributes, info.links, info.size};
}

// The rights a POSIX entry really gives on a folder: write lets its holder add names and, unless
// the folder is sticky, remove or rename anyone's; changing the folder's security is its owner's
// alone (and the owner is checked separately).
uint32_t FolderRights(uint8_t perms, bool sticky) {
  uint32_t rights = 0;
  if (perms & platform::kPermRead) rights |= platform::kFileGenericRead;
  if (perms & platform::kPermExecute) rights |= platform::kFileGenericExecute;
  if (perms & platform::kPermWrite) {
    rights |= kFileAddFile | kFileAddSubdirectory | kFileWriteEa;
    if (!sticky) rights |= kFileDeleteChild;
  }
  return rights;
}

bool Trusted(platform::HandleRef file, NetworkOwnerTrustKind kind) {
  if (kind == NetworkOwnerTrustKind::kAncestor) return true;
  Result<platform::FileInfo> info = platform::Info(file);
  Result<platform::PosixSecurity> posix = platform::ReadPosixSecurity(file.fd());
  if (!info || !posix) return false;
  // Judged on what POSIX enforces; only the protected flag, which POSIX cannot hold, comes
  // from the descriptor recorded for the file.
  platform::SecurityDescriptor sd = platform::DescribePosix(*posix);
  if (!sd.dacl) return false;
  if (posix->is_dir) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return false;
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    for (platform::Ace& ace : sd.dacl->aces) {
      ace.mask = FolderRights(platform::PermsFromMask(ace.mask), sticky);
    }
  }
  if (kind == NetworkOwnerTrustKind::kFile) {
    Result<platform::SecurityDescriptor> recorded = platform::ReadSecurity(file);
    sd.dacl->is_protected = recorded && recorded->dacl && recorded->dacl->is_protected;
  }
  return trustedNetworkOwnerDescriptor(sd, kind);
}

// A pipe, socket or device under the lock file's name is no lock file (and never blocks the
// open: it is opened non-blocking).
Result<platform::FileHandle> RegularFile(platform::FileHandle file) {
  Result<platform::FileInfo> info = platform::Info(file);
  if (!info) return info.error();
  if (info->type != platform::FileType::kRegular) return errNetworkOwner;
  return file;
}

// Opens the lock file in `folder`, creating it with the lock descriptor when missing.
Result<platform::FileHandle> OpenLockFile(const fs::Folder& folder,
                                          const std::filesystem::path& name) {
  Result<fs::NativeHandle> opened = fs::OpenAt(folder, name, fs::OpenFor::kReadNoLink);
  if (opened) return RegularFile(platform::FileHandle(*opened));
  if (!opened.error().HasWinCode(win::kErrorFileNotFound)) return opened.error();
  opened = fs::OpenAt(folder, name, fs::OpenFor::kCreateNewPrivate);
  if (!opened) {
    // Another creator won the race: open what it made.
    if (!opened.error().HasWinCode(win::kErrorFileExists)) return opened.error();
    opened = fs::OpenAt(folder, name, fs::OpenFor::kReadNoLink);
    if (!opened) return opened.error();
    return RegularFile(platform::FileHandle(*opened));
  }
  platform::FileHandle file(*opened);
  if (Status secured = platform::SetDacl(file, kLockFileSddl); !secured) {
    file.Reset();
    // The file was made by this call a moment ago; left behind it would bar every later owner.
    IgnoreError(fs::Ops().remove_at(folder, name));
    return secured.error();
  }
  return file;
}

}  // namespace

Result<NetworkOwnerFunctions> nativeNetworkOwnerFunctions() {
  if (Result<platform::SecurityDescriptor> sd = platform::ParseSddl(kLockFileSddl); !sd) {
    return errNetworkOwner;
  }
  auto table = std::make_shared<OpenTable>();
  NetworkOwnerFunctions api;
  api.open = [table](NetworkOwnerHandle parent, const std::filesystem::path& path,
                     bool folder) -> Result<NetworkOwnerHandle> {
    OpenEntry entry;
    entry.path = path;
    if (!parent.valid()) {
      // Only the volume root is opened by its path.
      if (!folder || path != path.root_path()) return errNetworkOwner;
      Result<fs::NativeHandle> opened = fs::Open(path, fs::OpenFor::kFolderNoLink);
      if (!opened) return opened.error();
      entry.file.Reset(*opened);
      return table->Add(std::move(entry));
    }
    std::optional<fs::Folder> dir = table->Find(parent);
    if (!dir) return errNetworkOwner;
    if (folder) {
      Result<fs::NativeHandle> opened =
          fs::OpenAt(*dir, path.filename(), fs::OpenFor::kFolderNoLink);
      if (!opened) return opened.error();
      entry.file.Reset(*opened);
      return table->Add(std::move(entry));
    }
    Result<platform::FileHandle> file = OpenLockFile(*dir, path.filename());
    if (!file) return file.error();
    Result<platform::ByteLock> lock = platform::LockByte0Exclusive(*file);
    if (!lock) return lock.error();
    entry.file = std::move(*file);
    entry.lock = std::move(*lock);
    return table->Add(std::move(entry));
  };
  api.info = [table](NetworkOwnerHandle handle) -> Result<NetworkOwnerFileInfo> {
    std::optional<fs::Folder> open = table->Find(handle);
    if (!open) return errNetworkOwner;
    Result<platform::FileInfo> info = platform::Info(platform::HandleRef(open->handle));
    if (!info) return info.error();
    return Describe(*info);
  };
  api.pathInfo = [](const std::filesystem::path& path) -> Result<NetworkOwnerFileInfo> {
    Result<platform::FileInfo> info = platform::LinkInfo(path);
    if (!info) return errNetworkOwner;
    return Describe(*info);
  };
  api.trusted = [table](NetworkOwnerHandle handle, NetworkOwnerTrustKind kind) {
    std::optional<fs::Folder> open = table->Find(handle);
    return open && Trusted(platform::HandleRef(open->handle), kind);
  };
  api.close = [table](NetworkOwnerHandle handle) -> Status {
    OpenEntry entry;
    {
      std::lock_guard hold(table->mu);
      auto found = table->entries.find(handle.value);
      if (found == table->entries.end()) return errNetworkOwner;
      entry = std::move(found->second);
      table->entries.erase(found);
    }
    entry.lock.Release();
    return fs::Ops().close(entry.file.Release(), entry.path);
  };
  return api;
}

}  // namespace vantora::networkhost::ownership
