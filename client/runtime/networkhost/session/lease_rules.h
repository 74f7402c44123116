// The lease terms of the managed tunnel's routes: each route lives 30 seconds unless renewed,
// renewals run every 10 seconds, and a renewal only touches an entry that still looks exactly
// like one the host leased. An entry made immortal, given a longer lifetime, another metric or
// another protocol belongs to someone else now and is left alone.
#pragma once

#include <chrono>
#include <cstdint>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::networkhost::session {

inline constexpr uint32_t kLeaseLifetimeSeconds = 30;
// A third of the lifetime, so two renewals in a row may be missed before a route expires.
inline constexpr std::chrono::seconds kLeaseRenewalInterval{kLeaseLifetimeSeconds / 3};

inline constexpr uint32_t kLeasedRouteMetric = 1;

// The entry is mortal, its valid lifetime at most `lifetime`, protocol 3 and metric 1; else
// ErrRouteOwnershipUncertain.
Status CheckLeasedEntry(const platform::ForwardRow& entry, uint32_t lifetime);

// Renews one leased route for another `lifetime` seconds: reads the table entry with `key`'s
// key (a vanished route gives the platform's not-found code), refuses an entry that fails
// CheckLeasedEntry without touching it, and writes it back with both lifetimes reset.
Status RenewLeasedRoute(const Context& ctx, const platform::ForwardRow& key, uint32_t lifetime);

}  // namespace vantora::networkhost::session
