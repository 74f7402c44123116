// The seam between the engine's health check and its HTTPS probes: the engine finds and
// checks its adapter, then hands one probe round (two connectivity-check hosts raced through
// the adapter) to a round function that the session assembly builds with the shared cache of
// probe host addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/session/connection_trace.h"

namespace vantora::vuru {

struct VuruProbeRequest {
  // The engine's adapter: probes are bound to it and never use another route.
  uint32_t interface_index = 0;
  // The tunnel's DNS servers; the first one answers the probes' name lookups.
  std::vector<std::string> dns_servers;
  // The engine has never been healthy: short DNS budgets and timing lines.
  bool first_round = false;
  // Receives the dns, tcp, tls and https checks of this round.
  ConnectionTrace* trace = nullptr;
  // Receives the timing of the stages "health_dns" and "health_https" in a first round, as the
  // clock measured it (the timing line writes whole microseconds of it).
  std::function<void(std::string_view stage, Duration elapsed)> timing;
};

struct VuruProbeOutcome {
  Status status;
  // Whole milliseconds (at least 1) from the start of the request that answered 204 to its
  // answer; nothing when no probe succeeded.
  std::optional<int64_t> round_trip_ms;
};

using VuruProbeRound =
    std::function<VuruProbeOutcome(const Context& ctx, const VuruProbeRequest& request)>;

}  // namespace vantora::vuru
