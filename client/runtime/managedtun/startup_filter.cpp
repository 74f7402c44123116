/*
 * Ties the egress filter to a managed start through two hooks. The first stores cleanup callbacks
 * in the session's resources and then prepares the bootstrap; the second checks the route journal
 * against the adapter intent and starts the filter on that interface. The hooks and callbacks hold
 * shared pointers, so the filter and lifecycle live as long as any of them.
 */
#include "client/runtime/managedtun/startup_filter.h"

#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/recovery/absent_reconcile.h"

namespace vantora::managedtun {

Status bindStartupFilter(ManagedDependencies& deps,
                         std::shared_ptr<networkhost::egress::ManagedWFPFilter> filter,
                         std::shared_ptr<networkhost::ownership::NetworkLifecycle> lifecycle,
                         std::string session_id) {
  // Tested before either hook is set, so a refused table stays unchanged.
  if (!filter || !lifecycle || deps.beforeEngine || deps.afterRoutes) {
    return journal::ErrRecoveryInvalid;
  }
  deps.beforeEngine = [filter, lifecycle, session_id](const Context& ctx,
                                                      TunnelResources& resources) -> Status {
    if (resources.closeStartupFilter) return journal::ErrRecoveryInvalid;
    resources.acquireStartupCleanup =
        [lifecycle, session_id](const Context& c) -> Result<std::function<void()>> {
      Result<std::unique_ptr<networkhost::ownership::NetworkLifecycleLease>> lease =
          lifecycle->Begin(c, "stop");
      if (!lease) return lease.error();
      // Compared only once the turn is held; on a mismatch the turn goes back here, because the
      // caller gets no function to release it with.
      if (lifecycle->ActiveSession() != session_id) {
        (*lease)->Release();
        return journal::ErrRecoveryIDMismatch;
      }
      // std::function needs a copyable callable, so the unique lease moves into a shared pointer.
      std::shared_ptr<networkhost::ownership::NetworkLifecycleLease> held = std::move(*lease);
      return std::function<void()>([held] { held->Release(); });
    };
    // Registered first, so a failed bootstrap still closes what it opened.
    resources.closeStartupFilter = [filter](const Context& c) { return filter->Close(c); };
    return filter->prepareBootstrap(ctx);
  };
  deps.afterRoutes = [filter](const Context& ctx,
                              const networkhost::recovery::RecoveryJournal& journal,
                              const networkhost::recovery::AdapterIntent& intent,
                              TunnelResources&) -> Status {
    Result<std::optional<networkhost::recovery::RecoveryRecord>> record = journal.Load();
    if (!record) return record.error();
    // A missing record or one that does not fit the intent ends the stage before the filter
    // starts.
    if (!record->has_value() || !networkhost::recovery::absentProfileShape(**record, intent)) {
      return journal::ErrRecoveryInvalid;
    }
    return filter->Start(ctx, {(*record)->id, intent.interface_id, intent.interface_index});
  };
  return OkStatus();
}

}  // namespace vantora::managedtun
