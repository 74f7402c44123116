// The owned proxy manager: the single-owner layer over an engine manager for tracked proxy
// operations. At most one operation id owns the proxy at a time; a failed or abandoned
// operation stays recorded as owner until it is reconciled; reconciliation and shutdown end
// with the backend's proof that no core, port, watch or tunnel is left.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/runtime/engine/core/lease.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profileview/profile_view.h"

namespace vantora::engine {

inline constexpr std::string_view kProxyOwnerRequired = "proxy_owner_required";
inline constexpr std::string_view kProxyOnlyRequired = "proxy_only_required";
inline constexpr std::string_view kProxyOwnerNotInitialized = "proxy_owner_not_initialized";
inline constexpr std::string_view kProxyContextRequired = "proxy_context_required";
inline constexpr std::string_view kProxyOwnerClosing = "proxy_owner_closing";
inline constexpr std::string_view kProxyOwnerBusy = "proxy_owner_busy";
inline constexpr std::string_view kProxyOwnerMismatch = "proxy_owner_mismatch";
inline constexpr std::string_view kProxyOwnerNotActive = "proxy_owner_not_active";
inline constexpr std::string_view kProxyHealthUnavailable = "proxy_health_unavailable";

inline constexpr std::string_view kPhaseConnecting = "connecting";
inline constexpr std::string_view kPhaseActive = "active";
inline constexpr std::string_view kPhaseCleanupRequired = "proxy_cleanup_required";

// What the owned manager needs of its engine manager. State and the remote health check are
// optional capabilities: a backend without them answers nothing.
class OwnedProxyBackend {
 public:
  virtual ~OwnedProxyBackend() = default;
  virtual Status Connect(const Context& ctx, const EngineProfile& profile) = 0;
  virtual Status Stop(const Context& ctx) = 0;
  virtual Status ConfirmProxyRetired(const Context& ctx) = 0;
  virtual std::optional<std::string> State() const { return std::nullopt; }
  virtual std::optional<Status> HealthRemote(const Context&, const EngineProfile&) {
    return std::nullopt;
  }
};

class Manager;
// The engine manager as a backend, with all five.
std::shared_ptr<OwnedProxyBackend> EngineManagerBackend(std::shared_ptr<Manager> manager);

class OwnedProxyManager {
 public:
  explicit OwnedProxyManager(std::shared_ptr<OwnedProxyBackend> backend)
      : backend_(std::move(backend)) {}
  OwnedProxyManager(const OwnedProxyManager&) = delete;
  OwnedProxyManager& operator=(const OwnedProxyManager&) = delete;

  Status Connect(const Context& ctx, const std::string& id, const EngineProfile& profile);
  Status Reconcile(const Context& ctx, const std::string& id);
  // "host_stopping", "idle", "connecting", "proxy_cleanup_required" or the backend's state.
  std::string State() const;
  std::string OperationID() const;
  // (state, owner)
  std::pair<std::string, std::string> ProxyStatus() const;
  Status HealthForOperation(const Context& ctx, const std::string& id,
                            const EngineProfile& profile);
  // Cancels a running connect or health check, waits for the lease, stops and proves retired.
  Status Shutdown(const Context& ctx);

 private:
  // The release of the lease, or the context's error.
  Result<std::shared_ptr<void>> Acquire(const Context& ctx);
  // A connect's or health check's turn: the owner and profile checked, the lease held (until
  // `release` goes) and the operation's own cancellable context.
  struct ProfileTurn {
    std::shared_ptr<void> release;
    ScopedContext op;
  };
  Result<ProfileTurn> EnterWithProfile(const Context& ctx, const std::string& id,
                                       const EngineProfile& profile);
  std::string StateLocked() const;

  const std::shared_ptr<OwnedProxyBackend> backend_;
  OneSlotLease lease_;
  mutable std::mutex mu_;
  std::string owner_;
  std::string phase_;
  bool closing_ = false;
  std::shared_ptr<CancelScope> operation_cancel_;
};

}  // namespace vantora::engine
