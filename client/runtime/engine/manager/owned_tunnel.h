// The owned tunnel manager: managed TUN tunnels under caller-chosen session ids, each admitted by
// an outside authority before it starts and proven retired by another after it ends. It wraps an
// engine manager of its own configured with the owned tunnel starter, remembers every session id
// it has seen (at most 16 for its life) and never admits one twice. One lock covers each whole
// operation, the engine manager's start and stop included.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/runtime/engine/manager/manager.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profileview/profile_view.h"

namespace vantora::engine {

inline constexpr std::string_view kOwnedTunAuthorityRequired = "owned_tun_authority_required";
inline constexpr std::string_view kOwnedTunAuthorityUnconfirmed = "owned_tun_authority_unconfirmed";
inline constexpr std::string_view kOwnedTunAdmissionUnconfirmed = "owned_tun_admission_unconfirmed";
inline constexpr std::string_view kOwnedTunOwnerReused = "owned_tun_owner_reused";
inline constexpr std::string_view kOwnedTunCleanupUnconfirmed = "owned_tun_cleanup_unconfirmed";
inline constexpr std::string_view kOwnedTunOwnerMismatch = "owned_tun_owner_mismatch";
inline constexpr std::string_view kOwnedTunRetirementUnconfirmed =
    "owned_tun_retirement_unconfirmed";
inline constexpr std::string_view kOwnedTunShutdownUnconfirmed = "owned_tun_shutdown_unconfirmed";

// Session ids the manager admits in its life.
inline constexpr size_t kOwnedTunMaxRecords = 16;

using OwnedTunAuthority = std::function<Status(const Context&)>;

// Calls `authority` with `ctx`; a missing or ended context, a missing authority, a fault inside,
// a refusal or a context that ended during the call are all "owned_tun_authority_unconfirmed"
// (the authority's own text is not passed on).
Status ownedTunAuthority(const Context& ctx, const OwnedTunAuthority& authority);

class OwnedTunnelManager {
 public:
  // "owned_tun_authority_required" without `admit` or `retired`; the engine manager's refusal
  // of the configuration otherwise.
  static Result<std::unique_ptr<OwnedTunnelManager>> New(
      ManagerOptions options, ExperimentalOwnedTunnelConfiguration configuration,
      OwnedTunAuthority admit, OwnedTunAuthority retired);

  OwnedTunnelManager(const OwnedTunnelManager&) = delete;
  OwnedTunnelManager& operator=(const OwnedTunnelManager&) = delete;

  // Admits `id` (never seen before) and starts its tunnel; a refused admission leaves it active.
  Status Connect(const Context& ctx, const EngineProfile& profile, const std::string& id);
  // Stops `id`'s tunnel and proves it retired; a retired id succeeds at once.
  Status Reconcile(const Context& ctx, const std::string& id);
  // The retirement proof of an id already retired.
  Status AuditOperation(const Context& ctx, const std::string& id);
  // The active session's health, through the authority guard.
  Status Health(const Context& ctx, const std::string& id);
  // Closes the manager for good, stops everything and proves it retired.
  Status Shutdown(const Context& ctx);

  // The engine manager's state, for reports.
  std::string EngineState() const { return manager_->State(); }

 private:
  OwnedTunnelManager(std::unique_ptr<Manager> manager, OwnedTunAuthority admit,
                     OwnedTunAuthority retired)
      : manager_(std::move(manager)), admit_(std::move(admit)), retired_(std::move(retired)) {}

  std::mutex mu_;
  const std::unique_ptr<Manager> manager_;
  const OwnedTunAuthority admit_;
  const OwnedTunAuthority retired_;
  std::string active_;
  bool closed_ = false;
  // Session id → retired.
  std::map<std::string, bool> records_;
};

}  // namespace vantora::engine
