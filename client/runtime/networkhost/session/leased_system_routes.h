// Leased routes on the system's forward table: the mutator that adds routes expiring after a
// fixed lifetime, and the leasing mutator over it whose renewals reset that lifetime on every
// route it added.
#pragma once

#include <cstdint>
#include <memory>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/routesteps/mutator.h"
#include "client/runtime/networkhost/session/leased_mutator.h"

namespace vantora::networkhost::session {

// The system route mutator whose adds expire after `seconds` unless renewed. Deleting and
// reading the table are the plain mutator's.
class finiteWindowsRoutes : public routes::SystemRouteMutator {
 public:
  explicit finiteWindowsRoutes(uint32_t seconds) : seconds_(seconds) {}

  // The route's GUID must already be canonical (ErrInterfaceIdentityUnavailable); the row's
  // lifetime 1..3600 (ErrRoutePlanInvalid). A refused create comes back as the bare platform
  // error.
  Status AddRoute(const Context& ctx, const routes::BoundRoute& route) override;

 private:
  uint32_t seconds_;
};

// Renews one route of the system table for another `lifetime` seconds (RenewLeasedRoute on the
// route's row, bound to the interface its GUID names).
Status RenewSystemRoute(const Context& ctx, const routes::BoundRoute& route, uint32_t lifetime);

// A leasing mutator over finiteWindowsRoutes with `lifetime`, renewing with that lifetime
// every `interval`.
std::shared_ptr<LeasedRouteMutator> NewLeasedSystemRouteMutator(uint32_t lifetime,
                                                                Duration interval);

}  // namespace vantora::networkhost::session
