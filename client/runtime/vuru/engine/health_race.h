// The races of a probe round: a cached address probed while the name is resolved again, the DNS
// budgets of a start-up, and the first of several probe paths to succeed. The steps are given as
// functions, so the races hold no network code of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::vuru {

// Resolves the probe host: its IPv4 addresses in the resolver's order.
using VuruResolveStep = std::function<Result<std::vector<std::string>>(const Context& ctx)>;
// Probes the host at one address.
using VuruHttpsStep = std::function<Status(const Context& ctx, const std::string& address)>;

struct VuruHealthPathResult {
  std::string address;  // the address the result belongs to; empty when none was probed
  Status status;
};

// How long an abandoned speculative probe is given to end before the fresh address is probed.
inline constexpr Duration kVuruSpeculativeGrace = std::chrono::milliseconds(150);

// Probes `hint` (when there is one) while `resolve` runs; keeps the speculative result only when
// the hint is still among the resolved addresses, else probes the first resolved address.
VuruHealthPathResult vuruFreshHealthPath(const Context& ctx, const std::optional<std::string>& hint,
                                         const VuruResolveStep& resolve,
                                         const VuruHttpsStep& https);

// The lookup budgets: 100 ms, 200 ms, then 3 s while the engine has never been healthy
// (`startup`), else one of 3 s. A lookup that ran out of its own budget is tried with the next.
Result<std::vector<std::string>> vuruLookupHealthDNS(const Context& ctx, bool startup,
                                                     const VuruResolveStep& lookup);

// Runs every path at once; the first success ends the race. When all fail, the failure that
// arrived last. Every path has ended when this returns.
using VuruProbePath = std::function<Status(const Context& ctx)>;
Status vuruFirstHealthy(const Context& ctx, const std::vector<VuruProbePath>& paths);

}  // namespace vantora::vuru
