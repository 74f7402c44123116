// The probe round the engine's health check runs through its adapter: the two connectivity-check
// hosts raced, each resolved through the tunnel's DNS server and probed over HTTPS, with the
// shared cache of their last good addresses. The session assembly builds one round function per
// host process with NewVuruProbeRound.
#pragma once

#include <chrono>
#include <memory>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/vuru/engine/health_addresses.h"
#include "client/runtime/vuru/engine/probe_dialer.h"
#include "client/runtime/vuru/engine/probe_https.h"
#include "client/runtime/vuru/engine/probe_round.h"

namespace vantora::vuru {

struct VuruProbeRoundOptions {
  // The clock of the traces the round records into.
  Clock* trace_clock = &Clock::System();
  Duration connect_timeout = VuruProbeDialer::kConnectTimeout;
  VuruHttpsProbeOptions https;
};

// The round function. `request.timing` may be called from two probe tasks at once.
VuruProbeRound NewVuruProbeRound(std::shared_ptr<VuruHealthAddresses> addresses,
                                 VuruProbeRoundOptions options = {});

}  // namespace vantora::vuru
