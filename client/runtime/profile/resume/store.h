// The resume slots: at most one resume handle per slot, protected for the current account, with
// ownership rules that keep one owner from replacing or removing another's handle. A lock file
// in the slot folder makes every load-compare-write one step across processes; a second
// operation while it is held fails at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/filesec/byte_lock.h"
#include "client/runtime/profile/resume/metadata.h"

namespace vantora::profile {

inline constexpr std::string_view kProxyResumeFile = "proxy-resume.dpapi";
inline constexpr std::string_view kManagedTunResumeFile = "tun-resume.dpapi";
inline constexpr std::string_view kResumeLockFile = ".proxy-resume.lock";
inline constexpr std::string_view kManagedTunFolder = "managed-tun";
inline constexpr size_t kMaxResumeSlotBytes = 16384;

struct ResumeLoad {
  bool present = false;
  ProxyResumeMetadata handle;
};

class ManagedTunResumeStore;

class ProxyResumeStore {
 public:
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path SlotPath() const;

  // The stored handle, or present false for an empty slot.
  Result<ResumeLoad> Load() const;
  // Stores `handle` when the slot is empty or holds a handle of the same owner (same host epoch
  // and request key, and the same operation id once one is stored).
  Status Save(std::string_view handle) const;
  // Removes the slot file when it holds exactly `handle`.
  Status Clear(std::string_view handle) const;

 private:
  friend Result<ProxyResumeStore> NewProxyResumeStore(const std::filesystem::path& dir);
  friend class ManagedTunResumeStore;
  friend Result<ManagedTunResumeStore> NewManagedTunResumeStore(
      const std::filesystem::path& control);
  ProxyResumeStore(std::filesystem::path dir, std::string scope)
      : dir_(std::move(dir)), scope_(std::move(scope)) {}

  std::string_view HandleScope() const;
  Status CompareSave(std::string_view handle, const std::optional<std::string>& expected) const;
  Result<ResumeLoad> loadLocked() const;
  Status writeLocked(std::string_view handle) const;

  std::filesystem::path dir_;
  std::string scope_;  // empty for the proxy slot
};

class ManagedTunResumeStore {
 public:
  const ProxyResumeStore& slot() const { return slot_; }
  Result<ResumeLoad> Load() const { return slot_.Load(); }
  Status Clear(std::string_view handle) const { return slot_.Clear(handle); }
  // Stores `handle` only when the slot holds exactly `expected` (empty when none is given).
  Status CompareSave(std::string_view handle, const std::optional<std::string>& expected) const {
    return slot_.CompareSave(handle, expected);
  }

 private:
  friend Result<ManagedTunResumeStore> NewManagedTunResumeStore(
      const std::filesystem::path& control);
  explicit ManagedTunResumeStore(ProxyResumeStore slot) : slot_(std::move(slot)) {}

  ProxyResumeStore slot_;
};

// The folder must be absolute ("resume_store_path_required"); it is created when missing.
Result<ProxyResumeStore> NewProxyResumeStore(const std::filesystem::path& dir);
// The managed slot in <control>/managed-tun.
Result<ManagedTunResumeStore> NewManagedTunResumeStore(const std::filesystem::path& control);

// Takes the slot folder's lock without waiting; held until the returned lock is released.
Result<platform::ByteLock> lockResumeMetadata(const std::filesystem::path& dir);

}  // namespace vantora::profile
