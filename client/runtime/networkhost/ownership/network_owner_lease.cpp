#include "client/runtime/networkhost/ownership/network_owner_lease.h"

#include <utility>

#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::networkhost::ownership {
namespace {

constexpr std::string_view kCallArea = "networkOwnerCall";

// Runs one operation of the lease; a missing operation, or one that ends by a fault, is
// errNetworkOwner (the fault goes to the installed reporter).
template <class F, class... Args>
auto networkOwnerCall(F& fn, Args&&... args) {
  return GuardedCall(kCallArea, kNetworkOwnerUnconfirmed, fn, std::forward<Args>(args)...);
}

bool Finished(const Context* ctx) { return ctx == nullptr || ctx->Done(); }

bool HasAll(const NetworkOwnerFunctions& api) {
  return api.open && api.info && api.pathInfo && api.trusted && api.close;
}

bool IsFolder(const NetworkOwnerFileInfo& info) {
  return (info.attributes & platform::kFileAttributeDirectory) != 0 &&
         (info.attributes & platform::kFileAttributeReparsePoint) == 0;
}

bool IsPlainFile(const NetworkOwnerFileInfo& info) {
  return (info.attributes &
          (platform::kFileAttributeDirectory | platform::kFileAttributeReparsePoint)) == 0;
}

NetworkOwnerTrustKind KindAt(size_t index) {
  if (index == 0) return NetworkOwnerTrustKind::kRoot;
  if (index == 1) return NetworkOwnerTrustKind::kParent;
  return NetworkOwnerTrustKind::kAncestor;
}

}  // namespace

// The lock path rules, as they read for Windows paths and what they are here:
// - absolute, with a drive letter as its volume (no UNC or device path): absolute, starting
//   with exactly one "/" (a leading "//" is a network path on some systems);
// - no colon after the drive's (no alternate stream): no colon at all;
// - already clean: lexical normalisation changes nothing (no ".", "..", doubled or trailing
//   separator);
// - last element exactly "network.owner.lock", and fewer than 260 bytes in all;
// - the lock file is not directly in the volume root: verification needs the data folder and
//   its parent, so such a path is refused before anything is created there.
bool validNetworkOwnerLockPath(const std::filesystem::path& lock_path) {
  const std::string& text = lock_path.native();
  if (text.empty() || text.size() >= kNetworkOwnerMaxPathBytes) return false;
  if (!lock_path.is_absolute() || text.starts_with("//")) return false;
  if (text.find(':') != std::string::npos || text.find('\0') != std::string::npos) return false;
  if (lock_path.lexically_normal().native() != text) return false;
  if (lock_path.filename() != kNetworkOwnerLockName) return false;
  const std::filesystem::path folder = lock_path.parent_path();
  return folder != folder.parent_path();
}

NetworkOwnerAcquisition AcquireNetworkOwnerLeaseContext(const Context& ctx) {
  NetworkOwnerAcquisition failed{nullptr, errNetworkOwner, false};
  if (ctx.Done()) return failed;
  Result<std::filesystem::path> service_data = platform::ServiceDataFolder();
  if (!service_data) return failed;
  Result<NetworkOwnerFunctions> api = nativeNetworkOwnerFunctions();
  if (!api) return failed;
  return acquireNetworkOwnerWith(
      ctx, *service_data / kNetworkOwnerLockName, std::move(*api));
}

NetworkOwnerAcquisition acquireNetworkOwnerWith(const Context& ctx,
                                                const std::filesystem::path& lock_path,
                                                NetworkOwnerFunctions api) {
  if (Finished(&ctx) || !validNetworkOwnerLockPath(lock_path) || !HasAll(api)) {
    return {nullptr, errNetworkOwner, false};
  }
  auto lease = std::make_shared<NetworkOwnerLease>(lock_path, std::move(api));
  std::unique_lock lock(lease->mu_);
  if (lease->AcquireLocked(ctx)) {
    lease->ready_ = true;
    return {std::move(lease), std::nullopt, false};
  }
  lock.unlock();
  if (lease->Close()) return {nullptr, errNetworkOwner, false};
  // The handles that could not be closed stay with this lease; it is never ready.
  return {std::move(lease), Error::Wrap("", errNetworkOwner), true};
}

NetworkOwnerLease::NetworkOwnerLease(std::filesystem::path path, NetworkOwnerFunctions api)
    : path_(std::move(path)), api_(std::move(api)) {}

NetworkOwnerLease::~NetworkOwnerLease() {
  // Nobody is left to hear about a failed close; its handles stay with the table.
  IgnoreError(Close());
}

Status NetworkOwnerLease::AcquireLocked(const Context& ctx) {
  // The data folder first, then each folder above it up to the volume root.
  std::vector<std::filesystem::path> folders;
  for (std::filesystem::path folder = path_.parent_path();; folder = folder.parent_path()) {
    folders.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  NetworkOwnerHandle parent;
  for (size_t index = folders.size(); index-- > 0;) {
    if (ctx.Done()) return errNetworkOwner;
    const std::filesystem::path& folder = folders[index];
    Result<NetworkOwnerHandle> handle = networkOwnerCall(api_.open, parent, folder, true);
    if (!handle || !handle->valid()) return errNetworkOwner;
    // Kept at once, so that a later failure still closes it.
    directories_.push_back(Directory{folder, *handle, {}, KindAt(index)});
    Directory& held = directories_.back();
    Result<NetworkOwnerFileInfo> info = networkOwnerCall(api_.info, held.handle);
    if (!info) return errNetworkOwner;
    held.identity = info->identity;
    Result<NetworkOwnerFileInfo> named = networkOwnerCall(api_.pathInfo, held.path);
    if (!named || !IsFolder(*info) || !IsFolder(*named) || named->identity != info->identity) {
      return errNetworkOwner;
    }
    Result<bool> trusted = networkOwnerCall(api_.trusted, held.handle, held.kind);
    if (!trusted || !*trusted) return errNetworkOwner;
    if (ctx.Done()) return errNetworkOwner;
    parent = held.handle;
  }
  if (ctx.Done()) return errNetworkOwner;
  Result<NetworkOwnerHandle> handle = networkOwnerCall(api_.open, parent, path_, false);
  if (!handle || !handle->valid()) return errNetworkOwner;
  handle_ = *handle;
  Result<NetworkOwnerFileInfo> info = networkOwnerCall(api_.info, handle_);
  if (!info) return errNetworkOwner;
  identity_ = info->identity;
  if (!VerifyLocked()) return errNetworkOwner;
  if (ctx.Done()) return errNetworkOwner;
  return OkStatus();
}

Status NetworkOwnerLease::VerifyLocked() {
  if (!handle_.valid() || !api_.info || !api_.pathInfo || !api_.trusted ||
      directories_.size() < 2) {
    return errNetworkOwner;
  }
  for (const Directory& held : directories_) {
    Result<NetworkOwnerFileInfo> info = networkOwnerCall(api_.info, held.handle);
    Result<NetworkOwnerFileInfo> named = networkOwnerCall(api_.pathInfo, held.path);
    if (!info || !named || !IsFolder(*info) || !IsFolder(*named)) return errNetworkOwner;
    if (info->identity != held.identity || named->identity != info->identity) {
      return errNetworkOwner;
    }
    Result<bool> trusted = networkOwnerCall(api_.trusted, held.handle, held.kind);
    if (!trusted || !*trusted) return errNetworkOwner;
  }
  Result<NetworkOwnerFileInfo> info = networkOwnerCall(api_.info, handle_);
  Result<NetworkOwnerFileInfo> named = networkOwnerCall(api_.pathInfo, path_);
  if (!info || !named || !IsPlainFile(*info) || !IsPlainFile(*named)) return errNetworkOwner;
  if (info->links != 1 || named->links != 1 || info->size != 0 || named->size != 0) {
    return errNetworkOwner;
  }
  if (info->identity != identity_ || named->identity != info->identity) return errNetworkOwner;
  Result<bool> trusted = networkOwnerCall(api_.trusted, handle_, NetworkOwnerTrustKind::kFile);
  if (!trusted || !*trusted) return errNetworkOwner;
  return OkStatus();
}

bool NetworkOwnerLease::HeldLocked() { return ready_ && !closing_ && VerifyLocked().has_value(); }

bool NetworkOwnerLease::Held() {
  std::lock_guard hold(mu_);
  return HeldLocked();
}

Status NetworkOwnerLease::Pinned(const std::function<Status()>& work, bool verify_after) {
  std::lock_guard hold(mu_);
  if (!HeldLocked()) return errNetworkOwner;
  Status result = GuardedCall(kCallArea, kNetworkOwnerUnconfirmed, work);
  if (verify_after && !HeldLocked()) return errNetworkOwner;
  return result;
}

Status NetworkOwnerLease::CloseHandleLocked(NetworkOwnerHandle& handle) {
  if (handle.value == 0) return OkStatus();
  if (!networkOwnerCall(api_.close, handle)) {
    close_uncertain_ = true;
    return errNetworkOwner;
  }
  handle = NetworkOwnerHandle{};
  return OkStatus();
}

Status NetworkOwnerLease::CloseLocked() {
  ready_ = false;
  closing_ = true;
  if (close_uncertain_) return errNetworkOwner;
  if (Status closed = CloseHandleLocked(handle_); !closed) return closed;
  for (auto held = directories_.rbegin(); held != directories_.rend(); ++held) {
    if (Status closed = CloseHandleLocked(held->handle); !closed) return closed;
  }
  directories_.clear();
  return OkStatus();
}

Status NetworkOwnerLease::Close() {
  std::lock_guard hold(mu_);
  return CloseLocked();
}

}  // namespace vantora::networkhost::ownership
