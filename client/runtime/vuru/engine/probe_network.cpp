/*
 * Runs one health-check round as two paths, one per probe host, that share a RoundState built for
 * that call. Each path passes its resolve step, its HTTPS step and any cached address to
 * vuruFreshHealthPath, and vuruFirstHealthy settles the round from the two paths. Each step
 * records its checks and timings as it goes. Exceptions become failures inside the path that
 * raised them. The address cache lives on between rounds; the round trip time belongs to one round
 * and is locked because both paths can write it.
 */
#include "client/runtime/vuru/engine/probe_network.h"

#include <exception>
#include <mutex>

#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/vuru/engine/health_race.h"
#include "client/runtime/vuru/engine/probe_dns.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {

// Hands the exception being handled to the program's fault reporter under `area`; its text.
std::string ReportCaught(std::string_view area) {
  // Call this only from a catch block: the bare rethrow below needs an exception in flight, and
  // without one the program terminates.
  guard_internal::ReportCurrentException(area);
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The state one round shares between its two paths.
struct RoundState {
  RoundState(const VuruProbeRequest& r, const VuruProbeRoundOptions& o, VuruHealthAddresses* a)
      : request(r),
        options(o),
        addresses(a),
        dialer(r.interface_index, o.connect_timeout),
        round(r.trace != nullptr ? r.trace->Round() : 0) {}

  // Does nothing after the first round or without a callback. An exception from the callback
  // passes through to the step that called it and fails that step's path.
  void Timing(std::string_view stage, const Clock& clock, SteadyTime start) const {
    if (request.first_round && request.timing) request.timing(stage, clock.Steady() - start);
  }

  // Borrowed from the caller, like the options, so the state must not outlive the call that built
  // it.
  const VuruProbeRequest& request;
  const VuruProbeRoundOptions& options;
  VuruHealthAddresses* addresses;  // null: no cache
  const VuruProbeDialer dialer;
  const uint64_t round;
  // Guards round_trip_ms, the one field that changes during the round.
  std::mutex mu;
  std::optional<int64_t> round_trip_ms;  // of the first 204
};

Result<std::vector<std::string>> ResolveStep(const Context& ctx, RoundState& state,
                                             const VuruCheckRecorder& record,
                                             std::string_view host) {
  const SteadyTime started = record.Now();
  // The check and the timing line each keep their own start, because the recorder uses the trace
  // clock and the timing uses the context's clock.
  const SteadyTime timing_start = ctx.clock().Steady();
  Result<std::vector<std::string>> addresses = vuruLookupHealthDNS(
      ctx, state.request.first_round,
      [&](const Context& attempt) -> Result<std::vector<std::string>> {
        // Tested first because front() on an empty list is undefined.
        if (state.request.dns_servers.empty()) return Error("no_tun_dns");
        return LookupProbeHost(attempt, state.dialer, state.request.dns_servers.front(), host);
      });
  state.Timing("health_dns", ctx.clock(), timing_start);
  // An empty answer counts as a failure, which also keeps the front() below valid.
  if (addresses && addresses->empty()) addresses = Error("no_addresses");
  const int count = addresses ? static_cast<int>(addresses->size()) : 0;
  record("dns", started, addresses ? std::nullopt : std::optional<Error>(addresses.error()), 0,
         std::span<const int>(&count, 1));
  if (!addresses) {
    return probeFailure(ProbeFailureCode("dns", addresses.error()), addresses.error());
  }
  if (!ctx.Done() && state.addresses != nullptr) state.addresses->put(host, addresses->front());
  return addresses;
}

Status HttpsStep(const Context& ctx, RoundState& state, const VuruCheckRecorder& record,
                 std::string_view host, const std::string& address) {
  // Caught here rather than in ProbePath so that the fault is coded as an "https" failure and not
  // as a "probe" one.
  try {
    const SteadyTime timing_start = ctx.clock().Steady();
    Status outcome = vuruHttpsProbe(ctx, state.dialer, host, address, state.options.https, record,
                                    [&](int64_t ms) {
                                      std::lock_guard lock(state.mu);
                                      // The first time reported stays, even if the other path
                                      // reports one later.
                                      if (!state.round_trip_ms) state.round_trip_ms = ms;
                                    });
    state.Timing("health_https", ctx.clock(), timing_start);
    return outcome;
  } catch (...) {
    Error cause("https probe panic recovered: " + ReportCaught("vuru_vpn_https"));
    return probeFailure(ProbeFailureCode("https", cause), cause);
  }
}

Status ProbePath(const Context& ctx, RoundState& state, std::string_view host,
                 std::string_view label) {
  try {
    VuruCheckRecorder record{state.request.trace, state.round, std::string(label),
                             state.options.trace_clock};
    VuruHealthPathResult result = vuruFreshHealthPath(
        ctx, state.addresses != nullptr ? state.addresses->get(host) : std::nullopt,
        [&](const Context& c) { return ResolveStep(c, state, record, host); },
        [&](const Context& c, const std::string& address) {
          return HttpsStep(c, state, record, host, address);
        });
    // Stores the address that passed, which need not be the one ResolveStep stored.
    if (result.status && state.addresses != nullptr) state.addresses->put(host, result.address);
    return result.status;
  } catch (...) {
    Error cause("probe panic recovered: " + ReportCaught("vuru_vpn_probe"));
    return probeFailure(ProbeFailureCode("probe", cause), cause);
  }
}

}  // namespace

VuruProbeRound NewVuruProbeRound(std::shared_ptr<VuruHealthAddresses> addresses,
                                 VuruProbeRoundOptions options) {
  // The closure shares ownership of the cache, so successive rounds reuse its addresses while each
  // call gets fresh round state.
  return [addresses = std::move(addresses), options = std::move(options)](
             const Context& ctx, const VuruProbeRequest& request) -> VuruProbeOutcome {
    // Both path closures borrow this stack object, so neither may still be running once
    // vuruFirstHealthy returns.
    RoundState state(request, options, addresses.get());
    Status status = vuruFirstHealthy(
        ctx,
        {[&](const Context& c) { return ProbePath(c, state, kVuruPrimaryProbeHost, "primary"); },
         [&](const Context& c) {
           return ProbePath(c, state, kVuruSecondaryProbeHost, "secondary");
         }});
    VuruProbeOutcome outcome{std::move(status), std::nullopt};
    // A failed round carries no time, even if a probe had noted one.
    if (outcome.status) {
      std::lock_guard lock(state.mu);
      outcome.round_trip_ms = state.round_trip_ms;
    }
    return outcome;
  };
}

}  // namespace vantora::vuru
