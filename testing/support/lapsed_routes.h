// A killed owner's leased routes, lapsed now: the forward tables read through the IP helper port on
// a wall clock a lease lifetime ahead, which takes every route whose lifetime has run out by then
// away (from the kernel's table too), as the platform does once the lifetime runs out. A test
// calls it with its thread on the machine's network before a program that keeps the system's own
// clock (vantora-guard) meets the machine: the program then meets it as after a real crash, once
// the leases have lapsed, instead of waiting them out in real time.
#pragma once

#include <chrono>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "testing/support/ahead_clock.h"

namespace vantora::testing {

inline Status LapseLeasedRoutes(std::chrono::seconds lifetime) {
  AheadClock lapsed(lifetime);
  Result<std::vector<platform::ForwardRow>> shown =
      platform::ForwardTable(Context::Background(lapsed), platform::IpFamily::kUnspecified);
  if (!shown) return shown.error();
  return OkStatus();
}

}  // namespace vantora::testing
