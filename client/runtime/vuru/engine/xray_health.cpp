// Health of the Xray engine: its adapter found and still its own, the owner marker kept
// current, the strict-mode permits refreshed for the adapter, then one probe round through it.
#include <chrono>
#include <string>
#include <utility>

#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/vuru/adapter/identity.h"
#include "client/runtime/vuru/engine/xray.h"
#include "client/runtime/vuru/import/connect_timing.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {

// How long a first round looks for the adapter the core is still bringing up, and how often.
constexpr auto kDiscoveryWindow = std::chrono::seconds(2);
constexpr auto kDiscoveryInterval = std::chrono::milliseconds(50);
// A new round trip replaces the shown one only when that is this old.
constexpr auto kPingRefresh = std::chrono::seconds(10);

// An adapter that is listed but not yet up, or has no LUID or index, does not count, so a first
// round goes on looking until all three are there.
bool Usable(std::string_view name, const platform::InterfaceRow& row) {
  return vuruOwnedAdapter(name, row) && row.luid != 0 && row.index != 0 &&
         row.oper_status == platform::kIfOperUp;
}

}  // namespace

std::optional<std::vector<ConnectionCheck>> VuruXray::ConnectionChecks() const {
  return healthTrace_.Snapshot().checks;
}

std::optional<int64_t> VuruXray::PingMs() const {
  std::lock_guard lock(mu_);
  return pingMs_;
}

Result<platform::InterfaceRow> VuruXray::DiscoverAdapter(const Context& ctx, bool first_round) {
  // The deadline runs on the context's clock, so a manual clock can drive it. A 2 s window polled
  // every 50 ms gives roughly 40 looks, and the table is read at least once before the deadline is
  // tested.
  const SteadyTime until = ctx.clock().Steady() + kDiscoveryWindow;
  for (;;) {
    // A table that cannot be read counts as one without the adapter.
    Result<std::vector<platform::InterfaceRow>> rows = platform::Interfaces(ctx);
    if (rows) {
      for (const platform::InterfaceRow& row : *rows) {
        if (Usable(tun_.Name, row)) return row;
      }
    }
    // Only a first round polls. Later rounds take a single look, so an adapter lost after the
    // tunnel worked is reported at once.
    if (!first_round || ctx.Done() || ctx.clock().Steady() >= until) break;
    if (!SleepFor(ctx, kDiscoveryInterval)) break;
  }
  return Error("vuru_tun_missing");
}

Status VuruXray::RefreshPermits(const Context& ctx, uint64_t luid) {
  // When the protection cannot say whether it is required, strict mode is assumed and the permits
  // are installed.
  if (!protection_->Required().value_or(true)) return OkStatus();
  VuruCoexistence coexistence;
  coexistence.key = kVuruCoexistenceDisabled;
  if (tun_.LANBypass) {
    Result<VuruCoexistence> asked =
        coexistence_ ? coexistence_(ctx) : Result<VuruCoexistence>(Error("no_coexistence_source"));
    if (asked) {
      coexistence = std::move(*asked);
    } else {
      // A failed query falls back to empty routes and services under a key of its own. Once the
      // source answers with a different key, the comparison below fails and the permits are sent
      // again.
      coexistence = VuruCoexistence{};
      coexistence.key = kVuruCoexistenceUnavailable;
    }
  }
  // The remembered LUID starts at 0, which Usable rejects, so the first strict round always gets
  // past this check. After that, only a new adapter LUID or coexistence key leads to another
  // request.
  if (luid == permittedLUID_ && coexistence.key == permittedCoexistenceKey_) return OkStatus();
  VuruPermitRequest request;
  request.binary = binary_.string();
  for (const VuruEndpoint& e : endpoints_) {
    request.endpoints.push_back({e.Address.Address, e.Address.Port, e.Protocol});
  }
  request.luid = luid;
  request.direct = direct_;
  request.lan = tun_.LANBypass;
  request.routed = std::move(coexistence.routed);
  request.vpn_services = std::move(coexistence.services);
  if (Status s = protection_->PermitWithCoexistence(ctx, request); !s) return s;
  // Remembered only after the permit call succeeded, so a failed one is repeated in the next
  // round.
  permittedLUID_ = luid;
  permittedCoexistenceKey_ = std::move(coexistence.key);
  return OkStatus();
}

Status VuruXray::Health(const Context& ctx) {
  const SteadyTime started = ctx.clock().Steady();
  const uint64_t round = healthTrace_.Begin();
  // Stays true over several calls if need be: healthReady_ is set only by a round whose probe
  // succeeded.
  const bool first_round = !healthReady_;
  SteadyTime step = started;
  auto timing = [&](std::string_view stage) {
    const SteadyTime now = ctx.clock().Steady();
    if (first_round) vuruConnectTiming(stage, now - step);
    step = now;
  };
  // Reports the total from its destructor, so early returns on failure are timed as well.
  struct WholeCall {
    bool first_round;
    const Context& ctx;
    SteadyTime started;
    ~WholeCall() {
      if (first_round) vuruConnectTiming("tun_health", ctx.clock().Steady() - started);
    }
  } whole{first_round, ctx, started};
  // The trace keeps its times on the system clock.
  const SteadyTime trace_start = Clock::System().Steady();
  auto tun_failure = [&](std::string code) -> Error {
    Error failure = probeFailure(code, Error(code));
    healthTrace_.Record(round, "tun", "", trace_start, failure);
    return failure;
  };

  Result<platform::InterfaceRow> row = DiscoverAdapter(ctx, first_round);
  timing("tun_discovery");
  if (!row) return tun_failure("vuru_tun_missing");

  // Read outside the lock: Running and PingMs must never wait for a table read.
  Result<platform::InterfaceRow> again = platform::InterfaceByLuid(ctx, row->luid);
  // The row is looked up again by LUID because the adapter may have changed since the table was
  // listed. A failed lookup counts as no longer owned.
  const bool still_owned = again && vuruOwnedAdapter(tun_.Name, *again);
  {
    std::lock_guard lock(mu_);
    const uint32_t recorded_index = owner_.Index;
    owner_.Index = row->index;
    if (still_owned) {
      if (row->index != recorded_index || row->luid != owner_.LUID) ownerDirty_ = true;
      owner_.LUID = row->luid;
    }
  }
  if (!still_owned) return tun_failure("vuru_tun_identity_changed");
  bool dirty = false;
  {
    std::lock_guard lock(mu_);
    dirty = ownerDirty_;
  }
  // The marker is written with mu_ released, and the flag is cleared only after the write
  // succeeded, so a failed write is tried again next round.
  if (dirty) {
    if (Status s = persistOwner(ctx); !s) return s;
    std::lock_guard lock(mu_);
    ownerDirty_ = false;
  }
  timing("tun_owner");
  healthTrace_.Record(round, "tun", "", trace_start, std::nullopt);

  // Must come before RefreshPermits, which dereferences protection_ unchecked.
  if (!protection_) return Error("vuru_protection_required");
  if (Status s = RefreshPermits(ctx, row->luid); !s) return s;
  timing("tun_permissions");

  VuruProbeOutcome outcome;
  if (probe_round_) {
    VuruProbeRequest request;
    request.interface_index = row->index;
    request.dns_servers = tun_.DNS;
    request.first_round = first_round;
    request.trace = &healthTrace_;
    if (first_round) request.timing = vuruConnectTiming;
    outcome = probe_round_(ctx, request);
  } else {
    // Without a probe round the check fails rather than passing on the adapter alone.
    outcome.status = probeFailure("vuru_https_failed", Error("no probe round attached"));
  }
  if (outcome.status && outcome.round_trip_ms) {
    const SteadyTime now = ctx.clock().Steady();
    std::lock_guard lock(mu_);
    // With 42 ms measured at 0 s, a 7 ms result at 5 s is dropped and one at 10 s is taken. Failed
    // rounds leave the shown value as it is.
    if (!pingMs_ || now - pingMeasuredAt_ >= kPingRefresh) {
      pingMs_ = *outcome.round_trip_ms;
      pingMeasuredAt_ = now;
    }
  }
  if (outcome.status) healthReady_ = true;
  CapErrorLog();
  return outcome.status;
}

}  // namespace vantora::vuru
