/*
 * Runs two engine children as one chain: the upstream must be ready before the bridge starts, and
 * stopping goes bridge first. Start and Stop take turns through the ops_ lease, while mu_ guards
 * the phase, the cancel scopes and the watch signal, so a Stop can interrupt a Start that holds
 * the lease. One context bounds the start and another spans the life of the cores. A chain is
 * started at most once. Unless the host owns it, a thread then watches both cores and stops the
 * chain when one dies or its owner ends.
 */
#include "client/runtime/engine/core/chain.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/lenient_json.h"

namespace vantora::engine {
namespace {

// The bridge's TUN inbounds as the chain allows them: none for a chain the host does not own;
// for a host-owned one only inbounds that neither route nor capture DNS, which the host owns.
Status CheckBridgeInbounds(const std::string& payload, bool host_owned) {
  if (payload.empty()) return OkStatus();
  Result<nlohmann::ordered_json> doc = ParseLenientObject(payload);
  if (!doc) return ErrInvalidConfig;
  nlohmann::ordered_json inbounds = nlohmann::ordered_json::array();
  json::OrderedBinder top(*doc, kLenientBind);
  top.Optional("inbounds", &inbounds);
  if (!top.Finish() || !inbounds.is_array()) return ErrInvalidConfig;
  for (const nlohmann::ordered_json& inbound : inbounds) {
    if (!inbound.is_object()) return ErrInvalidConfig;
    std::string type;
    bool auto_route = false;
    bool strict_route = false;
    // For a host-owned chain "disabled" has to be spelled out, because a dns_mode left empty fails
    // the comparison below.
    std::string dns_mode;
    json::OrderedBinder fields(inbound, kLenientBind);
    fields.Optional("type", &type)
        .Optional("auto_route", &auto_route)
        .Optional("strict_route", &strict_route)
        .Optional("dns_mode", &dns_mode);
    if (!fields.Finish()) return ErrInvalidConfig;
    if (type != "tun") continue;
    if (!host_owned || auto_route || strict_route || dns_mode != "disabled") {
      return ErrInvalidConfig;
    }
  }
  return OkStatus();
}

// A child that is still preparing counts as busy, both when a chain is created and when a stop is
// confirmed.
bool Idle(const ProcessState& state) { return !state.Running && !state.Preparing; }

Status JoinStop(const Error& start, const Status& stop) {
  if (stop) return start;
  return Error::Join(start, stop.error());
}

Status CheckChildren(const std::shared_ptr<ChainChild>& upstream,
                     const std::shared_ptr<ChainChild>& bridge) {
  // The null tests come first because the Id() calls dereference both pointers. The roles are
  // fixed, so swapped children are refused.
  if (!upstream || !bridge || upstream->Id() != kNimbar || bridge->Id() != kSingBox) {
    return ErrUnavailable;
  }
  if (!Idle(upstream->State()) || !Idle(bridge->State())) return ErrAlreadyRunning;
  return OkStatus();
}

}  // namespace

Chain::Chain(std::shared_ptr<ChainChild> upstream, std::shared_ptr<ChainChild> bridge,
             bool host_owned)
    : upstream_(std::move(upstream)), bridge_(std::move(bridge)), host_owned_(host_owned) {}

Chain::~Chain() {
  std::optional<DoneSignal> watch;
  {
    std::lock_guard lock(mu_);
    watch = watch_done_;
  }
  // Firing and joining happen without mu_, since the supervisor may be inside Stop, which needs
  // that mutex; joining under it would deadlock.
  if (watch) watch->Fire();
  if (supervisor_.joinable()) supervisor_.join();
  std::lock_guard lock(mu_);
  if (life_cancel_) life_cancel_->Cancel();
}

Result<std::shared_ptr<Chain>> NewChain(std::shared_ptr<ChainChild> upstream,
                                        std::shared_ptr<ChainChild> bridge) {
  if (Status fit = CheckChildren(upstream, bridge); !fit) return fit.error();
  return std::shared_ptr<Chain>(new Chain(std::move(upstream), std::move(bridge), false));
}

Result<std::shared_ptr<Chain>> NewHostOwnedChain(std::shared_ptr<ChainChild> upstream,
                                                 std::shared_ptr<ChainChild> bridge) {
  if (Status fit = CheckChildren(upstream, bridge); !fit) return fit.error();
  return std::shared_ptr<Chain>(new Chain(std::move(upstream), std::move(bridge), true));
}

Status Chain::Start(const Context& ctx, const Context& owner, const Config& upstream,
                    const Config& bridge, const ChainReadiness& ready) {
  // A host-owned chain gets no supervisor to react when its owner ends, so only an owner context
  // that cannot end is accepted.
  if (host_owned_ && owner.CanEnd()) return ErrInvalidConfig;
  if (Status leased = ops_.Acquire(ctx); !leased) return leased;
  Status result = StartLeased(ctx, owner, upstream, bridge, ready);
  ops_.Release();
  return result;
}

Status Chain::StartLeased(const Context& ctx, const Context& owner, const Config& upstream,
                          const Config& bridge, const ChainReadiness& ready) {
  if (Status live = ctx.Check(); !live) return live;
  if (Status live = owner.Check(); !live) return live;
  if (!ready.Upstream || !ready.Bridge || upstream.Engine != kNimbar ||
      bridge.Engine != kSingBox) {
    return ErrInvalidConfig;
  }
  if (Status inbounds = CheckBridgeInbounds(bridge.Payload, host_owned_); !inbounds) {
    return inbounds;
  }

  ScopedContext start = WithTimeout(ctx, kChainStartBudget);
  ScopedContext life = WithCancel(owner);
  auto start_cancel = std::make_shared<CancelScope>(std::move(start.cancel));
  auto life_cancel = std::make_shared<CancelScope>(std::move(life.cancel));
  {
    std::lock_guard lock(mu_);
    // Checks that failed before this point leave the chain startable. From here on even a failed
    // start uses it up.
    if (used_) return ErrAlreadyRunning;
    used_ = true;
    phase_ = "starting";
    start_cancel_ = start_cancel;
    life_cancel_ = life_cancel;
    watch_done_ = DoneSignal();
  }
  // The end of the start ends the cores; the end of their life ends the start.
  auto start_ended_life = std::make_shared<std::atomic<bool>>(false);
  uint64_t start_hook = start.ctx.OnDone([life_cancel, start_ended_life] {
    *start_ended_life = true;
    life_cancel->Cancel();
  });
  uint64_t life_hook = life.ctx.OnDone([start_cancel] { start_cancel->Cancel(); });

  auto run = [&]() -> Status {
    if (!upstream_->Validate(start.ctx, upstream)) return ErrChainStart;
    if (!bridge_->Validate(start.ctx, bridge)) return ErrChainStart;
    // The cores run under the life context, not the start context, so they outlast the start
    // budget. Both configurations were validated first, so a bad bridge configuration launches
    // nothing.
    if (!upstream_->Start(life.ctx, upstream)) return ErrChainStart;
    if (!ready.Upstream(start.ctx)) return ErrChainReadiness;
    if (Status live = start.ctx.Check(); !live) return live;
    if (!bridge_->Start(life.ctx, bridge)) return ErrChainStart;
    if (!ready.Bridge(start.ctx)) return ErrChainReadiness;
    // Once this hook is gone, the end of the start context no longer cancels the cores. The flag
    // tested next catches a hook that had already begun, even if its cancel has not yet taken
    // effect.
    start.ctx.RemoveOnDone(start_hook);
    if (*start_ended_life || start.ctx.Done() || life.ctx.Done()) return ErrChainReadiness;
    // A core may have exited after it reported ready, so both are looked at once more.
    if (!upstream_->State().Running || !bridge_->State().Running) return ErrChainReadiness;
    return OkStatus();
  };
  Status result = run();
  if (!result) {
    // Cleanup gets a fresh context with its own budget, because ctx may have ended and caused the
    // failure. It calls stopLocked, as Stop would wait for the lease this start holds.
    ScopedContext stop = WithTimeout(Context::Background(ctx.clock()), kChainStopBudget);
    result = JoinStop(result.error(), stopLocked(stop.ctx));
  }
  // Covers the runs that failed before removing the hook themselves. Both hooks must be gone
  // before the cancel below, or releasing the start scope would also end the cores.
  start.ctx.RemoveOnDone(start_hook);
  life.ctx.RemoveOnDone(life_hook);
  start_cancel->Cancel();
  std::lock_guard lock(mu_);
  start_cancel_.reset();
  if (result) {
    phase_ = "running";
    if (!host_owned_) {
      // The thread uses this, which holds because the destructor joins it. It is assigned once at
      // most, as used_ lets a single start through.
      supervisor_ = std::thread([this, life = life.ctx, watch = *watch_done_] {
        supervise(life, watch);
      });
    }
  }
  return result;
}

Status Chain::Stop(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Start keeps the lease until it returns, so it is cancelled before the lease is requested;
    // otherwise Stop could wait out the whole start budget.
    if (start_cancel_) start_cancel_->Cancel();
  }
  if (Status leased = ops_.Acquire(ctx); !leased) return leased;
  Status result = stopLocked(ctx);
  ops_.Release();
  return result;
}

// The caller holds the ops_ lease but must not hold mu_, which is taken here. A repeated stop
// after "closed" succeeds at once, while one after "cleanup_pending" tries both children again.
Status Chain::stopLocked(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (phase_ == "closed") return OkStatus();
    if (watch_done_) watch_done_->Fire();
    phase_ = "stopping";
    // A chain stopped before it was ever started can no longer be started.
    used_ = true;
  }
  Status bridge = bridge_->Stop(ctx);
  // The upstream is stopped even if the bridge failed to stop. mu_ is free during both calls, so
  // State can still answer.
  Status upstream = upstream_->Stop(ctx);
  std::lock_guard lock(mu_);
  if (bridge && upstream && Idle(bridge_->State()) && Idle(upstream_->State())) {
    if (life_cancel_) life_cancel_->Cancel();
    phase_ = "closed";
    return OkStatus();
  }
  phase_ = "cleanup_pending";
  return ErrChainCleanup;
}

std::string Chain::State() const {
  std::string phase;
  {
    std::lock_guard lock(mu_);
    phase = phase_;
  }
  // The phase stays "running" when a core dies, so the children are asked directly. For a
  // host-owned chain, which has no supervisor, this is how the loss shows.
  if (phase == "running" && (!upstream_->State().Running || !bridge_->State().Running)) {
    return "failed";
  }
  return phase;
}

void Chain::supervise(Context life, DoneSignal watch_done) {
  for (;;) {
    ScopedContext tick = WithTimeout(life, kChainWatchTick);
    // Ends with the tick, the life or the stop's signal, whichever comes first.
    (void)watch_done.Wait(tick.ctx);
    // A fired signal means that a stop or the destructor is already at work, so the thread leaves
    // without calling Stop.
    if (watch_done.Fired()) return;
    if (life.Done() || !upstream_->State().Running || !bridge_->State().Running) {
      // The life context may be what ended, so the stop runs on a background context with its own
      // budget.
      ScopedContext stop = WithTimeout(Context::Background(life.clock()), kChainStopBudget);
      IgnoreError(Stop(stop.ctx));  // a failed stop leaves "cleanup_pending" for the owner
      return;
    }
  }
}

}  // namespace vantora::engine
