// The Nimbar engine chain of a managed TUN session: the Nimbar core connects to the profile's
// server and offers only a loopback SOCKS5 proxy, so a sing-box bridge in front of it carries the
// TUN adapter into that proxy and serves the health checks on an authenticated loopback HTTP
// proxy of its own (user "vantora", a password made fresh for every start). The hook table here
// makes the start pipeline drive the pair as one engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/engine/core/chain.h"
#include "client/runtime/engine/core/runner.h"
#include "client/runtime/managedtun/native.h"
#include "client/runtime/managedtun/pipeline.h"

namespace vantora::managedtun {

inline constexpr auto kNimbarReadyBudget = std::chrono::seconds(10);
inline constexpr auto kNimbarReadyRetry = std::chrono::milliseconds(50);
inline constexpr auto kNimbarSocksStep = std::chrono::seconds(1);
// The bridge secret: 24 random bytes as unpadded URL-safe base64.
inline constexpr size_t kBridgeSecretBytes = 24;

// The chain as the pipeline's engine.
class nimbarManagedProcess final : public ManagedProcess {
 public:
  nimbarManagedProcess(std::shared_ptr<engine::Chain> chain, engine::Config bridge,
                       engine::ChainReadiness ready);
  ~nimbarManagedProcess() override;

  // Starts the chain under the never-ending owner; the bridge configuration's bytes are wiped
  // once the chain's start has returned, whatever the outcome.
  Status Start(const Context& ctx, const engine::Config& upstream) override;
  // Preparing while starting or while a cleanup is pending, running while running; no pid.
  engine::ProcessState State() const override;
  Status Stop(const Context& ctx) override;
  // The bridge serves the health proxy.
  platform::ProcessId HealthListenerOwner() const override;
  // The bridge's state while the chain runs (it serves DNS), else empty.
  engine::ProcessState DNSProxyState() const;
  // The upstream's state while the chain runs (it talks to the endpoint), else empty.
  engine::ProcessState EndpointProcessState() const;

  const engine::Config& BridgeConfig() const { return bridge_; }
  const std::shared_ptr<engine::Chain>& chain() const { return chain_; }

 private:
  std::shared_ptr<engine::Chain> chain_;
  engine::Config bridge_;
  engine::ChainReadiness ready_;
};

// A runner of the chain's child `id` after its build record; any read or decoding failure of
// the record, or another id, is engine_binary_verification_failed.
Result<std::shared_ptr<engine::Process>> loadNimbarChild(const std::filesystem::path& engines,
                                                        const std::filesystem::path& work_root,
                                                        std::string_view id);

// Runs `check` every 50 ms until it passes, within 10 s; the context's error when the time runs
// out (the last failure is dropped).
Status retryNimbarReady(const Context& ctx, const std::function<Status(const Context&)>& check);

// One SOCKS5 greeting to 127.0.0.1:`port` (1 s to connect, 1 s for the exchange): "05 00" is
// ready; another answer engine_chain_readiness_failed; a connect or I/O failure as it is.
Status waitNimbarSOCKS(const Context& ctx, int port);

// The native table with the chain's compiler, loader and health check. invalid_profile unless
// the profile is Nimbar's and the two ports lie in 1..65535 and differ.
Result<ManagedDependencies> nimbarManagedDependencies(const profile::Profile& profile,
                                                      int64_t socks_port, int64_t health_port,
                                                      const ManagedStartOptions& options = {});
// The same with the bridge's DNS ingress on `dns_port` (0: none) for the owned DNS relay.
Result<ManagedDependencies> nimbarManagedDependenciesWithDNS(
    const profile::Profile& profile, int64_t socks_port, int64_t health_port, int64_t dns_port,
    std::string_view dns_password, const ManagedStartOptions& options = {});

// The pipeline with the chain's table; the health checks go through the bridge on
// `health_port`.
ManagedStart StartManagedNimbarProfile(const Context& ctx, const profile::Profile& profile,
                                       const netaddr::Address& endpoint, int64_t socks_port,
                                       int64_t health_port,
                                       const std::filesystem::path& engines,
                                       const std::filesystem::path& work_root,
                                       const std::filesystem::path& journal_path,
                                       const ManagedStartOptions& options = {});

}  // namespace vantora::managedtun
