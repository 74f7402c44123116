// The probe network's dialer and the recorder of probe checks: every probe connection goes
// through the engine's adapter, so a probe proves the tunnel and never the uplink beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/net/bound_dial.h"
#include "client/runtime/vuru/session/connection_trace.h"

namespace vantora::vuru {

class VuruProbeDialer {
 public:
  static constexpr Duration kConnectTimeout = std::chrono::seconds(3);

  explicit VuruProbeDialer(uint32_t interface_index, Duration connect_timeout = kConnectTimeout)
      : interface_index_(interface_index), connect_timeout_(connect_timeout) {}

  // A connection to ip:port through the adapter. A destination that is not an IPv4 address
  // fails with "vuru_ipv4_probe_required"; a failed connect is a dial error (DialError).
  Result<platform::net::Socket> DialTcp(const Context& ctx, std::string_view ip, int port) const;
  Result<platform::net::BoundDatagramSocket> DialUdp(const Context& ctx, std::string_view ip,
                                                     int port) const;

 private:
  uint32_t interface_index_;
  Duration connect_timeout_;
};

// Records the checks of one probe path (its endpoint label) into a round of the trace; a null
// trace records nothing.
struct VuruCheckRecorder {
  ConnectionTrace* trace = nullptr;
  uint64_t round = 0;
  std::string label;
  // The trace's clock: the start times given to the recorder are read from it.
  Clock* clock = &Clock::System();

  SteadyTime Now() const { return clock->Steady(); }

  void operator()(std::string_view stage, SteadyTime started, const std::optional<Error>& err,
                  int http_status = 0, std::span<const int> answers = {}) const {
    if (trace != nullptr) trace->Record(round, stage, label, started, err, http_status, answers);
  }
};

}  // namespace vantora::vuru
