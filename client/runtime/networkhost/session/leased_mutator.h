// A route mutator whose routes expire unless renewed: it remembers every route added through it
// and not deleted since, renews them on request or on a fixed interval, and after the first
// failed renewal refuses further adds and renewals (deletes stay allowed, so the owner can still
// clean up).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/routesteps/mutator.h"

namespace vantora::networkhost::session {

inline constexpr std::string_view kRouteRenewalUnavailable = "route_renewal_unavailable";

class LeasedRouteMutator : public routes::RouteMutator {
 public:
  // Renews one route for another lifetime.
  using RenewFn = std::function<Status(const Context&, const routes::BoundRoute&)>;

  LeasedRouteMutator(std::shared_ptr<routes::RouteMutator> backend, RenewFn renew,
                     Duration interval);

  // A stored renewal failure is returned at once; else the backend's add, and the route is
  // owned (renewed from now on) once that succeeded.
  Status AddRoute(const Context& ctx, const routes::BoundRoute& route) override;
  // Stops renewing every owned entry equal to `route` before the backend's delete, whatever
  // that delete returns.
  Status DeleteRoute(const Context& ctx, const routes::BoundRoute& route) override;
  // The backend's table, read without the lock.
  Result<std::vector<inventory::ExistingRoute>> SnapshotRoutes(const Context& ctx) override;

  // Renews every owned route in the order added, under the lock. The first failure is stored
  // and returned, and every later call returns it; an ended context ends the round with its
  // error without storing it.
  Status Renew(const Context& ctx);

  // Renews every interval (the first time one interval from now) until a renewal fails or the
  // context ends, and returns that error. One loop at a time: a second concurrent loop, or a
  // non-positive interval, gives "route_renewal_unavailable".
  Status RunRenewals(const Context& ctx);

 private:
  const std::shared_ptr<routes::RouteMutator> backend_;
  const RenewFn renew_;
  const Duration interval_;

  // Held across each add, delete and whole renewal, platform calls included, so a renewal never
  // overlaps a change and never sees a half-updated list.
  std::mutex mu_;
  std::vector<routes::BoundRoute> owned_;
  std::optional<Error> failure_;
  bool running_ = false;
};

}  // namespace vantora::networkhost::session
