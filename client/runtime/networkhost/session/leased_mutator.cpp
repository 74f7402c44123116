/*
 * Keeps a list of routes beside a backend mutator: adds and deletes pass through to the backend,
 * while a loop renews what the list holds. One mutex orders adds, deletes and renewal rounds, and
 * the stored failure, read under it, gates adds and rounds.
 */
#include "client/runtime/networkhost/session/leased_mutator.h"

#include <algorithm>
#include <utility>

namespace vantora::networkhost::session {

LeasedRouteMutator::LeasedRouteMutator(std::shared_ptr<routes::RouteMutator> backend, RenewFn renew,
                                       Duration interval)
    : backend_(std::move(backend)), renew_(std::move(renew)), interval_(interval) {}

Status LeasedRouteMutator::AddRoute(const Context& ctx, const routes::BoundRoute& route) {
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  if (Status s = ctx.Check(); !s) return s;
  if (Status s = backend_->AddRoute(ctx, route); !s) return s;
  owned_.push_back(route);
  return OkStatus();
}

Status LeasedRouteMutator::DeleteRoute(const Context& ctx, const routes::BoundRoute& route) {
  std::lock_guard lock(mu_);
  std::erase(owned_, route);
  return backend_->DeleteRoute(ctx, route);
}

Result<std::vector<inventory::ExistingRoute>> LeasedRouteMutator::SnapshotRoutes(
    const Context& ctx) {
  return backend_->SnapshotRoutes(ctx);
}

Status LeasedRouteMutator::Renew(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  for (const routes::BoundRoute& route : owned_) {
    if (Status s = ctx.Check(); !s) return s;
    if (Status s = renew_(ctx, route); !s) {
      failure_ = s.error();
      return s;
    }
  }
  // Reports a context that ended during the last renewal, or while no route was owned, so the loop
  // still stops.
  return ctx.Check();
}

Status LeasedRouteMutator::RunRenewals(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (running_ || interval_ <= Duration::zero()) return Error(kRouteRenewalUnavailable);
    running_ = true;
  }
  Status result;
  while (true) {
    // The sleep holds no lock, so adds and deletes get in between rounds; Renew locks the
    // non-recursive mutex itself.
    if (result = SleepFor(ctx, interval_); !result) break;
    if (result = Renew(ctx); !result) break;
  }
  std::lock_guard lock(mu_);
  running_ = false;
  return result;
}

}  // namespace vantora::networkhost::session
