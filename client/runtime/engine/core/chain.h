// The two-core chain: the Nimbar core as the upstream (a loopback SOCKS5 proxy to its server) and
// a sing-box bridge in front of it that carries a TUN device into that proxy, run as one unit.
// Both configurations are validated before either core starts; the upstream starts and must be
// ready, then the bridge starts and must be ready; a failed start and a stop tear both down,
// bridge first. A chain is used once. A host-owned chain runs no supervisor of its own: the
// host watches it and gives it an owner context that never ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/runtime/engine/core/lease.h"
#include "client/runtime/engine/core/runner.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

inline constexpr auto kChainStartBudget = std::chrono::seconds(30);
inline constexpr auto kChainStopBudget = std::chrono::seconds(10);
inline constexpr auto kChainWatchTick = std::chrono::milliseconds(100);

// What the chain runs after starting each core, on the start's context.
struct ChainReadiness {
  std::function<Status(const Context&)> Upstream;
  std::function<Status(const Context&)> Bridge;
};

class Chain {
 public:
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Starts the pair within 30 s of `ctx`; the cores live under a child of `owner`, which the
  // chain ends after a failed start. invalid_engine_config for a host-owned chain given an owner
  // that can end, configurations of other cores, missing readiness probes or an unfit bridge
  // TUN inbound; engine_already_running after the first start or stop;
  // engine_chain_start_failed when a configuration does not validate or a core does not start;
  // engine_chain_readiness_failed when a probe fails, the start was cancelled meanwhile or a
  // core is not running at the end. A failure stops both cores (10 s, bridge first) and joins
  // that stop's error.
  Status Start(const Context& ctx, const Context& owner, const Config& upstream,
               const Config& bridge, const ChainReadiness& ready);
  // Cancels a start in progress, stops the bridge, then the upstream. Both idle: "closed";
  // otherwise "cleanup_pending" and engine_chain_cleanup_unconfirmed (a later stop tries again).
  Status Stop(const Context& ctx);
  // "idle", "starting", "running", "stopping", "closed" or "cleanup_pending"; "failed" while
  // running with a core that is not.
  std::string State() const;
  bool HostOwned() const { return host_owned_; }
  ProcessState UpstreamState() const { return upstream_->State(); }
  ProcessState BridgeState() const { return bridge_->State(); }

 private:
  friend Result<std::shared_ptr<Chain>> NewChain(std::shared_ptr<ChainChild> upstream,
                                                 std::shared_ptr<ChainChild> bridge);
  friend Result<std::shared_ptr<Chain>> NewHostOwnedChain(std::shared_ptr<ChainChild> upstream,
                                                          std::shared_ptr<ChainChild> bridge);
  Chain(std::shared_ptr<ChainChild> upstream, std::shared_ptr<ChainChild> bridge, bool host_owned);

  Status StartLeased(const Context& ctx, const Context& owner, const Config& upstream,
                     const Config& bridge, const ChainReadiness& ready);
  Status stopLocked(const Context& ctx);
  void supervise(Context life, DoneSignal watch_done);

  const std::shared_ptr<ChainChild> upstream_;
  const std::shared_ptr<ChainChild> bridge_;
  const bool host_owned_;
  OneSlotLease ops_;

  mutable std::mutex mu_;
  std::string phase_ = "idle";
  bool used_ = false;
  std::shared_ptr<CancelScope> start_cancel_;
  std::shared_ptr<CancelScope> life_cancel_;
  std::optional<DoneSignal> watch_done_;
  std::thread supervisor_;
};

// A chain in phase "idle": engine_unavailable unless the upstream is the Nimbar core and the
// bridge sing-box; engine_already_running when either is running or preparing.
Result<std::shared_ptr<Chain>> NewChain(std::shared_ptr<ChainChild> upstream,
                                        std::shared_ptr<ChainChild> bridge);
// The same, owned by the host.
Result<std::shared_ptr<Chain>> NewHostOwnedChain(std::shared_ptr<ChainChild> upstream,
                                                 std::shared_ptr<ChainChild> bridge);

}  // namespace vantora::engine
