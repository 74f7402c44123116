// The network owner lease: machine-wide, cross-process proof that this program alone owns the
// machine's network state. An exclusive open of the empty lock file "network.owner.lock" in the
// machine data folder, with handles on that folder and on every folder above it, each checked
// for identity and security when taken and again whenever ownership is asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/ownership/owner_descriptor_rule.h"
#include "client/runtime/platform/filesec/safe_open.h"

namespace vantora::networkhost::ownership {

inline constexpr std::string_view kNetworkOwnerUnconfirmed = "network_owner_unconfirmed";
// Every failure of the lease, whatever its cause (the cause is not kept).
inline const Error errNetworkOwner{kNetworkOwnerUnconfirmed};

inline constexpr std::string_view kNetworkOwnerLockName = "network.owner.lock";
// A lock path must be shorter than this many bytes.
inline constexpr size_t kNetworkOwnerMaxPathBytes = 260;

// An open file or folder of the operation table; 0 is none, and so is ~0 (an invalid handle).
struct NetworkOwnerHandle {
  uint64_t value = 0;
  bool valid() const { return value != 0 && value != ~uint64_t{0}; }
  friend bool operator==(const NetworkOwnerHandle&, const NetworkOwnerHandle&) = default;
};

// What the lease reads about a file or folder.
struct NetworkOwnerFileInfo {
  platform::FileIdentity identity;
  uint32_t attributes = 0;  // platform::kFileAttributeDirectory, …ReparsePoint
  uint64_t links = 0;
  uint64_t size = 0;
};

// The five platform operations the lease calls (replaceable in tests).
struct NetworkOwnerFunctions {
  // Opens a folder (shared for reading, no link followed) or the lock file (exclusively, created
  // with a protected DACL for LocalSystem and Administrators when missing). `parent` is the
  // handle of the folder holding `path`, none for the volume root: every open after the root
  // is relative to a held handle, never a fresh walk of the path.
  std::function<Result<NetworkOwnerHandle>(NetworkOwnerHandle parent,
                                           const std::filesystem::path& path, bool folder)>
      open;
  std::function<Result<NetworkOwnerFileInfo>(NetworkOwnerHandle handle)> info;
  // The path opened afresh (no final link followed) and described.
  std::function<Result<NetworkOwnerFileInfo>(const std::filesystem::path& path)> pathInfo;
  std::function<bool(NetworkOwnerHandle handle, NetworkOwnerTrustKind kind)> trusted;
  std::function<Status(NetworkOwnerHandle handle)> close;
};

// The table of this platform; fails only when the lock file's descriptor cannot be built.
Result<NetworkOwnerFunctions> nativeNetworkOwnerFunctions();

class NetworkOwnerLease;

// The outcome of an acquisition. On success `lease` is set and `error` empty. On failure
// `error` is errNetworkOwner; when the failed attempt could not close what it had opened,
// `lease` is also returned (never ready, never to be treated as held) with the handles it
// keeps, and `error` is networkOwnerRetainedFailure, which still tests as errNetworkOwner.
struct NetworkOwnerAcquisition {
  std::shared_ptr<NetworkOwnerLease> lease;
  std::optional<Error> error;
  bool retained = false;

  bool ok() const { return !error.has_value(); }
};

// Acquires the lease on <ProgramData>\Vantora\network.owner.lock with the native table.
NetworkOwnerAcquisition AcquireNetworkOwnerLeaseContext(const Context& ctx);

// The acquisition with an explicit lock path and table. Nothing waits or retries: a lease held
// elsewhere, in this process or another, fails at once.
NetworkOwnerAcquisition acquireNetworkOwnerWith(const Context& ctx,
                                                const std::filesystem::path& lock_path,
                                                NetworkOwnerFunctions api);

// True when `lock_path` is acceptable before anything is opened (see network_owner_lease.cpp).
bool validNetworkOwnerLockPath(const std::filesystem::path& lock_path);

class NetworkOwnerLease {
 public:
  // Built only by the acquisition.
  NetworkOwnerLease(std::filesystem::path path, NetworkOwnerFunctions api);
  // Closes what is still open (a failed close is not retried).
  ~NetworkOwnerLease();
  NetworkOwnerLease(const NetworkOwnerLease&) = delete;
  NetworkOwnerLease& operator=(const NetworkOwnerLease&) = delete;

  // Ready, not closing, and a fresh verification of every held folder and the lock file passes.
  bool Held();

  // Closes the lock file, then the folders from the data folder up to the volume root. The
  // lease is never ready again. No error once all is closed (also on later calls); after a
  // close failed, errNetworkOwner now and on every later call, without trying again.
  Status Close();

  // A pinned section: with the lease's mutex held, proves ownership, runs `work`, and (when
  // `verify_after`) proves ownership again before the work's result is accepted. Unproven
  // ownership is errNetworkOwner and the work does not run (or its result is refused). Work
  // under the lease is strictly one at a time, and Close waits for it.
  Status Pinned(const std::function<Status()>& work, bool verify_after = false);

  const std::filesystem::path& path() const { return path_; }

 private:
  friend NetworkOwnerAcquisition acquireNetworkOwnerWith(const Context&,
                                                         const std::filesystem::path&,
                                                         NetworkOwnerFunctions);

  struct Directory {
    std::filesystem::path path;
    NetworkOwnerHandle handle;
    platform::FileIdentity identity;
    NetworkOwnerTrustKind kind;
  };

  Status AcquireLocked(const Context& ctx);
  Status VerifyLocked();
  bool HeldLocked();
  Status CloseLocked();
  Status CloseHandleLocked(NetworkOwnerHandle& handle);

  std::mutex mu_;
  NetworkOwnerHandle handle_;
  const std::filesystem::path path_;
  platform::FileIdentity identity_;
  std::vector<Directory> directories_;
  const NetworkOwnerFunctions api_;
  bool ready_ = false;
  bool closing_ = false;
  bool close_uncertain_ = false;
};

}  // namespace vantora::networkhost::ownership
