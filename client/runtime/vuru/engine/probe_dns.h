// The probes' own DNS client: A queries for one host, asked of the tunnel's DNS server through
// the probe dialer (UDP, and TCP when the answer comes back truncated), never of the system's
// resolver. Strict about errors: any failure is a name-resolution error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/engine/probe_dialer.h"

namespace vantora::vuru {

// A recursive A/IN query for `host` with the message id `id`; 87 for a name that does not fit
// the wire form.
Result<std::string> BuildProbeDnsQuery(uint16_t id, std::string_view host);

struct ProbeDnsAnswer {
  bool truncated = false;
  // The A records of `host` (following CNAMEs inside the answer), in the server's order.
  std::vector<std::string> addresses;
};

// Reads the answer to the query made by BuildProbeDnsQuery(id, host). A message that is not
// that answer is refused; NXDOMAIN carries 11001, a server failure 11002, any other refusal or
// malformed message 11003.
Result<ProbeDnsAnswer> ParseProbeDnsAnswer(std::string_view message, uint16_t id,
                                           std::string_view host);

// The IPv4 addresses of `host` from `server` port 53, through `dialer`, until `ctx` ends.
Result<std::vector<std::string>> LookupProbeHost(const Context& ctx, const VuruProbeDialer& dialer,
                                                 std::string_view server, std::string_view host);

}  // namespace vantora::vuru
