/*
 * Runs one HTTPS request against a given address and turns the outcome into a pass or a coded
 * failure. The inner lambda goes through connect, handshake, request and response head and returns
 * at the first step that fails; what it learns leaves through captured locals. The code after it
 * makes one https record for the whole run, on top of the tcp and tls records made along the way.
 */
#include "client/runtime/vuru/engine/probe_https.h"

#include <algorithm>
#include <memory>

#include "client/runtime/probe/tls_stream.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {

using platform::net::Socket;

int64_t WholeMillisSince(const Clock& clock, SteadyTime start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - start).count();
  // Rounds down but not to zero: 0.4 ms counts as 1.
  return std::max<int64_t>(ms, 1);
}

}  // namespace

std::optional<Error> JudgeProbeResponse(int status, bool chain_verified) {
  if (!chain_verified) return probeFailure("vuru_tls_failed", Error("unverified_tls"));
  if (status != 204) {
    return probeFailure("vuru_http_status_failed", Error("unexpected_http_status"));
  }
  return std::nullopt;
}

Status vuruHttpsProbe(const Context& ctx, const VuruProbeDialer& dialer, std::string_view host,
                      const std::string& address, const VuruHttpsProbeOptions& options,
                      const VuruCheckRecorder& record,
                      const std::function<void(int64_t round_trip_ms)>& answered) {
  ScopedContext request = WithTimeout(ctx, options.request_timeout);
  // Two start times because two clocks may be in play: this one measures the round trip on the
  // context's clock, the next stamps the record on the trace's clock.
  const SteadyTime began = ctx.clock().Steady();
  const SteadyTime check_began = record.Now();
  std::optional<Error> transport;  // a failed connect or handshake, kept with its stage's code
  int status = 0;
  bool verified = false;

  auto run = [&]() -> Status {
    Result<probe::TlsClientConfig> tls_config =
        probe::TlsClientConfig::New(request.ctx, options.trusted_ca_pem);
    if (!tls_config) return tls_config.error();

    const SteadyTime tcp_started = record.Now();
    Result<Socket> socket = dialer.DialTcp(request.ctx, address, 443);
    record("tcp", tcp_started, socket ? std::nullopt : std::optional<Error>(socket.error()));
    if (!socket) {
      transport = probeFailure(ProbeFailureCode("tcp", socket.error()), socket.error());
      return *transport;
    }

    probe::TlsStream stream(*socket, *tls_config);
    const SteadyTime tls_started = record.Now();
    Status handshake = [&] {
      // Lives only inside this lambda, so the handshake limit does not run on into the request and
      // the response.
      ScopedContext limit = WithTimeout(request.ctx, options.handshake_timeout);
      return stream.Handshake(limit.ctx, host);
    }();
    record("tls", tls_started, handshake ? std::nullopt : std::optional<Error>(handshake.error()));
    if (!handshake) {
      transport = probeFailure(ProbeFailureCode("tls", handshake.error()), handshake.error());
      return *transport;
    }
    // An unverified chain does not stop the run here. The request is still sent, and the verdict
    // is given once the status is known.
    verified = stream.ChainVerified();

    std::string get = "GET /generate_204 HTTP/1.1\r\nHost: ";
    get += host;
    get += "\r\nCache-Control: no-cache, no-store\r\nConnection: close\r\n\r\n";
    if (Status st = stream.Write(request.ctx, get); !st) return st;
    Result<std::string> head = stream.ReadHead(request.ctx);
    if (!head) return head.error();
    Result<int> code = probe::HttpStatusOf(*head);
    if (!code) return code.error();
    status = *code;
    return OkStatus();
    // The socket closes here: keep-alive is off and every probe opens its own connection.
  };

  Status outcome = run();
  if (!outcome) {
    // `transport` is set only by a failed connect or handshake. Failures of the configuration, the
    // write or the response head fall back to the outcome's own error.
    Error failure = transport.value_or(outcome.error());
    Error wrapped = probeFailure(ProbeFailureCode("https", failure), failure);
    record("https", check_began, wrapped);
    return wrapped;
  }
  if (std::optional<Error> verdict = JudgeProbeResponse(status, verified)) {
    // The status goes into the record as well, so a redirect shows up there as its number.
    record("https", check_began, *verdict, status);
    return *verdict;
  }
  record("https", check_began, std::nullopt, status);
  // Reached only on a pass. The time covers connect and handshake too, not just the request.
  if (answered) answered(WholeMillisSince(ctx.clock(), began));
  return OkStatus();
}

}  // namespace vantora::vuru
