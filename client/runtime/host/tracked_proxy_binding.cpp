/*
 * Builds the controller's tracked proxy mode as a set of closures over shared objects: the owned
 * proxy manager, the network control and the record stores. The plain binding turns a legacy mode
 * into one that forwards to the manager; the coordinated binding runs the plain one on a copy,
 * then wraps connect, health, reconcile and shutdown so that each takes the network's lifecycle
 * lock first. The wrapped calls report refusals as error codes and reach the manager only after
 * their checks pass. The remaining functions adapt the stores to the callbacks that the
 * controller's modes expect, and those closures share ownership of the stores.
 */
#include "client/runtime/host/tracked_proxy_binding.h"

#include "client/runtime/host/protocol.h"
#include "client/runtime/host/reply_codes.h"
#include "client/runtime/platform/process/lifetime.h"

namespace vantora::host {
namespace {

// A guard's answer as an error: its failure, or its non-empty code as the error's text.
Status GuardStatus(const GuardFn& guard, const Context& ctx) {
  // A guard that is not set counts as a pass.
  if (!guard) return OkStatus();
  Result<std::string> code = guard(ctx);
  if (!code) return code.error();
  // For example, a guard answering "recovery_required" becomes an error with just that text, which
  // callers can pass on unchanged.
  if (!code->empty()) return Error(*code);
  return OkStatus();
}

// Takes the lifecycle lock for `fn` and refuses once the network control is closing.
template <typename F>
Status UnderLifecycle(NetworkControl& network, bool check_closing, F&& fn) {
  // Does not wait: when other network work holds the lock, the caller gets the busy code at once
  // and `fn` is not run.
  if (!network.lifecycle().TryLock()) return Error(kNetworkOperationBusy);
  HeldLock held(network.lifecycle());
  // Checked with the lock held. Shutdown sets the flag before it tries the lock, so work that gets
  // the lock after that sees the flag and is refused.
  if (check_closing && network.Closing()) return Error(codes::kHostStopping);
  return fn();
}

}  // namespace

Status configureOwnedProxyController(Controller& controller,
                                     std::shared_ptr<engine::OwnedProxyManager> owned,
                                     EngineViewFn view) {
  // Has to come before the legacy check: a controller already in the tracked mode holds no
  // LegacyMode either, and would otherwise be reported as lacking configuration.
  if (std::holds_alternative<TrackedProxyMode>(controller.Mode)) {
    return Error(kOwnedProxyAlreadyConfigured);
  }
  const auto* legacy = std::get_if<LegacyMode>(&controller.Mode);
  if (legacy == nullptr || !legacy->Guard || !owned || !view) {
    return Error(kOwnedProxyConfigurationRequired);
  }
  // Copied out because `legacy` points into controller.Mode, which the assignment at the end
  // replaces. The closures keep this copy and the shared manager, so neither depends on the old
  // mode.
  const GuardFn guard = legacy->Guard;
  TrackedProxyMode mode{
      .VuruVPN = legacy->VuruVPN,
      .Guard = guard,
      .HealthGuard = [guard](const Context& ctx, const Profile&) { return guard(ctx); },
      .TrackedProxyConnect =
          [owned, view](const Context& ctx, const Profile& profile,
                        const std::string& id) -> Status {
        // The id is checked before the profile is converted, so a request without a valid owner id
        // never reaches the manager.
        if (!validConnectOperationID(id)) return Error(engine::kProxyOwnerRequired);
        Result<engine::EngineProfile> engine_profile = view(profile);
        if (!engine_profile) return engine_profile.error();
        return owned->Connect(ctx, id, *engine_profile);
      },
      .ReconcileProxyOperation = [owned](const Context& ctx,
                                         const std::string& id) { return owned->Reconcile(ctx, id); },
      .ShutdownTrackedProxy = [owned](const Context& ctx) { return owned->Shutdown(ctx); },
      .Health = [owned, view](const Context& ctx, const Profile& profile,
                              const std::string& id) -> Status {
        if (!validConnectOperationID(id)) return Error(engine::kProxyOwnerRequired);
        Result<engine::EngineProfile> engine_profile = view(profile);
        if (!engine_profile) return engine_profile.error();
        return owned->HealthForOperation(ctx, id, *engine_profile);
      },
      .State = [owned] { return owned->State(); },
      .ProxyOperationID = [owned] { return owned->OperationID(); },
      .ProxyStatus = [owned] { return owned->ProxyStatus(); },
  };
  controller.Mode = std::move(mode);
  return OkStatus();
}

Status configureCoordinatedOwnedProxyController(Controller& controller,
                                                std::shared_ptr<engine::OwnedProxyManager> owned,
                                                EngineViewFn view,
                                                const std::shared_ptr<NetworkControl>& network) {
  // Both must be set already: the guard is called by every wrapped connect and health, and the
  // idle test is called by connect and by the combined test installed below.
  if (!network || !network->Guard() || !network->IdleTest()) {
    return Error(kOwnedProxyCoordinatorRequired);
  }
  // All the changes are made on a copy, so a failure in the plain binding leaves the caller's
  // controller as it was.
  Controller copy = controller;
  if (Status s = configureOwnedProxyController(copy, owned, view); !s) return s;
  TrackedProxyMode& mode = std::get<TrackedProxyMode>(copy.Mode);
  // The network's own test is saved before SetIdle replaces it. The combined test calls this copy;
  // going through IdleTest() there would make it call itself.
  const std::function<bool()> plain_idle = network->IdleTest();
  const GuardFn plain_guard = mode.Guard.function();
  // The wrappers hold this plain pointer and no share of the network, so the network has to
  // outlive the controller that carries them.
  NetworkControl* net = network.get();

  auto plain_connect = mode.TrackedProxyConnect.function();
  // The order is: lock, closing flag, network guard, idle test, controller's guard, connect. The
  // first failure ends it, so a busy lock is reported even when the profile is not idle either.
  // The idle test here is the network's original one, which leaves a proxy already owned by the
  // manager for the manager's own Connect to judge.
  mode.TrackedProxyConnect = [net, plain_connect, plain_idle, plain_guard](
                                 const Context& ctx, const Profile& profile,
                                 const std::string& id) -> Status {
    return UnderLifecycle(*net, true, [&]() -> Status {
      if (Status s = GuardStatus(net->Guard(), ctx); !s) return s;
      if (!plain_idle()) return Error(kProfileNotIdle);
      if (Status s = GuardStatus(plain_guard, ctx); !s) return s;
      return plain_connect(ctx, profile, id);
    });
  };
  auto plain_health = mode.Health;
  // Runs the same guards as connect but no idle test.
  mode.Health = [net, plain_health, plain_guard](const Context& ctx, const Profile& profile,
                                                 const std::string& id) -> Status {
    return UnderLifecycle(*net, true, [&]() -> Status {
      if (Status s = GuardStatus(net->Guard(), ctx); !s) return s;
      if (Status s = GuardStatus(plain_guard, ctx); !s) return s;
      return plain_health(ctx, profile, id);
    });
  };
  auto plain_reconcile = mode.ReconcileProxyOperation.function();
  // Passes false for the closing check so that cleaning up an operation remains possible while the
  // host stops. It still needs the lock and can be answered as busy.
  mode.ReconcileProxyOperation = [net, plain_reconcile](const Context& ctx,
                                                        const std::string& id) -> Status {
    return UnderLifecycle(*net, false, [&] { return plain_reconcile(ctx, id); });
  };
  auto plain_shutdown = mode.ShutdownTrackedProxy.function();
  mode.ShutdownTrackedProxy = [net, plain_shutdown](const Context& ctx) -> Status {
    // Set before the lock is tried, so it holds even if the shutdown itself is then refused as
    // busy: later connects and health checks that get the lock answer "host_stopping". The
    // shutdown skips the closing check, since it would otherwise be refused by its own flag.
    net->MarkClosing();
    return UnderLifecycle(*net, false, [&] { return plain_shutdown(ctx); });
  };
  // Installed after the last step that can fail, so an error leaves the network's test alone. A
  // second call with the same controller fails in the plain binding and does not wrap the test
  // twice. The status pair must match in both parts: "idle" with a non-empty second part does not
  // count as idle. The closure keeps the manager alive for as long as the network holds it.
  network->SetIdle([plain_idle, owned] {
    return plain_idle() &&
           owned->ProxyStatus() == std::pair<std::string, std::string>("idle", "");
  });
  controller = std::move(copy);
  return OkStatus();
}

Result<std::shared_ptr<ProxyClosureStore>> openServiceProxyClosureStore(const fs::Folder& data) {
  return ProxyClosureStore::Open(data);
}

Result<std::shared_ptr<ProxyRecoveryStore>> openServiceProxyRecoveryStore(
    const fs::Folder& data, std::shared_ptr<ProxyClosureStore> closures) {
  // The platform supplies both epoch callbacks: one takes ownership of this run's epoch, the other
  // waits, under the caller's context, for an earlier epoch to retire.
  return ProxyRecoveryStore::Open(
      data, [](std::string_view epoch) { return platform::OwnProxyEpoch(epoch); },
      [](const Context& ctx, std::string_view epoch) {
        return platform::WaitProxyEpochRetired(ctx, epoch);
      },
      std::move(closures));
}

void offerProxyRecords(TrackedProxyMode& mode, std::shared_ptr<ProxyClosureStore> closures,
                       std::shared_ptr<ProxyRecoveryStore> recovery,
                       std::function<Status()> after_initialize) {
  // Replaces whatever mode.Closure held. The recovery records are nested inside the receipts, so
  // setting one sets both, and a callback changed beforehand is lost.
  mode.Closure = ProxyClosureReceipts{
      .RecordProxyClosure = [closures](const Context& ctx,
                                       const ProxyClosureReceipt& receipt) {
        return closures->Record(ctx, receipt);
      },
      .LookupProxyClosure =
          [closures](const Context& ctx, const std::string& epoch, const std::string& key)
          -> Result<std::shared_ptr<const ProxyClosureReceipt>> {
        Result<ProxyClosureReceipt> receipt = closures->Lookup(ctx, epoch, key);
        // A failed lookup is returned as an error and never as a null pointer, so a successful
        // result points to a receipt.
        if (!receipt) return receipt.error();
        return std::make_shared<const ProxyClosureReceipt>(std::move(*receipt));
      },
      .Recovery = ProxyRecoveryRecords{
          .InitializeProxyEpoch =
              [recovery, after_initialize](const Context& ctx, const std::string& epoch) {
                // The extra step runs only after the store has initialised, and its failure fails
                // the whole initialisation. It may be empty, as in a caller that passes nullptr,
                // and then counts as success.
                if (Status s = recovery->Initialize(ctx, epoch); !s) return s;
                return after_initialize ? after_initialize() : OkStatus();
              },
          .RecordProxyAdmission = [recovery](const Context& ctx,
                                             const ProxyAdmission& admission) {
            return recovery->RecordAdmission(ctx, admission);
          },
          .LookupProxyRecovery =
              [recovery](const Context& ctx, const std::string& epoch, const std::string& key)
              -> Result<std::shared_ptr<const ProxyRecoveryProof>> {
            Result<ProxyRecoveryProof> proof = recovery->Lookup(ctx, epoch, key);
            if (!proof) return proof.error();
            return std::make_shared<const ProxyRecoveryProof>(std::move(*proof));
          }}};
}

// Each callback holds its own share of `store`, so the records remain usable after the caller lets
// go of it.
ManagedTunRecovery managedTunRecords(std::shared_ptr<ManagedTunRecoveryStore> store) {
  return ManagedTunRecovery{
      .InitializeEpoch = [store](const Context& ctx,
                                 const std::string& epoch) { return store->Initialize(ctx, epoch); },
      .RecordAdmission = [store](const Context& ctx,
                                 const ManagedTunAdmission& admission) {
        return store->RecordAdmission(ctx, admission);
      },
      .RecordClosure = [store](const Context& ctx,
                               const ManagedTunClosure& closure) {
        return store->RecordClosure(ctx, closure);
      },
      .LookupRecovery = [store](const Context& ctx, const std::string& epoch,
                                const std::string& key)
          -> Result<std::shared_ptr<const ManagedTunRecoveryProof>> {
        // The proof is moved into a shared constant object, so its holders can pass it round
        // without copying or changing it; a failure keeps the store's own error.
        Result<ManagedTunRecoveryProof> proof = store->Lookup(ctx, epoch, key);
        if (!proof) return proof.error();
        return std::make_shared<const ManagedTunRecoveryProof>(std::move(*proof));
      },
      .StrictShutdown = true,
  };
}

}  // namespace vantora::host
