// The HTTPS step of a probe: one fresh TLS connection through the probe dialer to one address of
// a connectivity-check host, a GET of /generate_204, and the verdict. Only a 204 over a chain
// verified for the host against the machine's trust store (the certificate store port) passes;
// redirects are never followed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/engine/probe_dialer.h"

namespace vantora::vuru {

struct VuruHttpsProbeOptions {
  Duration handshake_timeout = std::chrono::seconds(3);
  // The whole request: connect, handshake, request and the response head.
  Duration request_timeout = std::chrono::seconds(3);
  // PEM of the one certificate authority to trust instead of the machine's store. For tests
  // against a CA made at test time; never set from the environment.
  std::optional<std::string> trusted_ca_pem;
};

// Runs the step against `address` port 443 for `host`. Records the tcp and tls checks as their
// connection steps end and the https check at the end. On a 204 calls `answered` with the whole
// milliseconds since the request began (at least 1). Failures are probeFailures with the code of
// their stage.
Status vuruHttpsProbe(const Context& ctx, const VuruProbeDialer& dialer, std::string_view host,
                      const std::string& address, const VuruHttpsProbeOptions& options,
                      const VuruCheckRecorder& record,
                      const std::function<void(int64_t round_trip_ms)>& answered);

// The verdict on a response: nothing for a 204 over a verified chain; else the failure it is.
std::optional<Error> JudgeProbeResponse(int status, bool chain_verified);

}  // namespace vantora::vuru
