// The tracked proxy mode of the host: the owned proxy manager bound into the controller (its
// connect, health, reconcile, shutdown and state take the place of the profile engines'
// lifecycle), each bound operation sharing the host's network lifecycle lock, stop flag, guards
// and idle test with the other network work; the openers of the two record stores in the
// service's data folder; and the managed tunnel mode's records over its recovery store.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "client/runtime/engine/manager/owned_proxy.h"
#include "client/runtime/host/controller.h"
#include "client/runtime/host/managed_tun_recovery_store.h"
#include "client/runtime/host/network_control.h"
#include "client/runtime/host/proxy_closure_store.h"
#include "client/runtime/host/proxy_recovery_store.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"

namespace vantora::host {

inline constexpr std::string_view kOwnedProxyConfigurationRequired =
    "owned_proxy_configuration_required";
inline constexpr std::string_view kOwnedProxyAlreadyConfigured = "owned_proxy_already_configured";
inline constexpr std::string_view kOwnedProxyCoordinatorRequired =
    "owned_proxy_coordinator_required";
inline constexpr std::string_view kProfileNotIdle = "profile_not_idle";
// A host start in the tracked proxy mode whose closure receipt folder cannot be trusted.
inline constexpr std::string_view kProxyClosureStoreUntrusted = "proxy_closure_store_untrusted";

// The engine's view of a profile the server parsed.
using EngineViewFn = std::function<Result<engine::EngineProfile>(const Profile&)>;

// Turns the controller's legacy mode (its VPN session and Guard kept) into the tracked proxy
// mode over `owned`: connect and health for the request's operation id, reconcile, shutdown,
// state and status of the owned manager; the profile engines' lifecycle is gone. Errors:
// owned_proxy_configuration_required (no owned manager, view or Guard), and
// owned_proxy_already_configured (the tracked mode is bound already); nothing changes then.
Status configureOwnedProxyController(Controller& controller,
                                     std::shared_ptr<engine::OwnedProxyManager> owned,
                                     EngineViewFn view);

// The same, with every bound operation taken under `network`'s lifecycle lock (try-lock:
// "network_operation_busy"), refused once it is closing ("host_stopping"); a connect first
// passes the network's guard, its idle test ("profile_not_idle") and the controller's Guard.
// The tracked shutdown marks the network closing before it takes the lock. The network's idle
// test then also needs the owned manager idle without an owner. All or nothing.
Status configureCoordinatedOwnedProxyController(Controller& controller,
                                                std::shared_ptr<engine::OwnedProxyManager> owned,
                                                EngineViewFn view,
                                                const std::shared_ptr<NetworkControl>& network);

// The stores over the data folder's `proxy-closures` and `proxy-recovery`, opened by handle
// from the open data folder; the recovery store contains each run in its proxy epoch job and
// waits for earlier epochs to retire.
Result<std::shared_ptr<ProxyClosureStore>> openServiceProxyClosureStore(const fs::Folder& data);
Result<std::shared_ptr<ProxyRecoveryStore>> openServiceProxyRecoveryStore(
    const fs::Folder& data, std::shared_ptr<ProxyClosureStore> closures);

// The closure receipts and recovery records of the controller's tracked mode over the stores;
// `initialize` runs after the recovery store's own initialisation (the private work folder's
// sweep).
void offerProxyRecords(TrackedProxyMode& mode, std::shared_ptr<ProxyClosureStore> closures,
                       std::shared_ptr<ProxyRecoveryStore> recovery,
                       std::function<Status()> after_initialize);

// The durable records of the managed tunnel mode over `store`, built for strict shutdown, which
// rests on them.
ManagedTunRecovery managedTunRecords(std::shared_ptr<ManagedTunRecoveryStore> store);

}  // namespace vantora::host
