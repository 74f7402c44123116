/*
 * Presents two engine processes, an upstream and a bridge, to the start pipeline as one engine.
 * The compile hook returns the upstream's configuration and leaves the bridge's in a slot shared
 * with the loader hook, so it has to run before processConfig. The loader builds a chain of both
 * children, wraps it as a ManagedProcess and adds the readiness checks that the chain's start
 * receives. A secret made with the hook table goes both into the bridge's configuration and into
 * the health check, which ties the two together.
 */
#include "client/runtime/managedtun/nimbar.h"

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/managedtun/health.h"
#include "client/runtime/managedtun/shared.h"
#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/probe/listener_owner.h"
#include "client/runtime/profile/compile/ingress.h"
#include "client/runtime/profile/compile/managed.h"

namespace vantora::managedtun {
namespace {

// Takes the wide type so that a value such as 65536 is refused before the later casts to int.
bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

// 24 bytes encode to 32 characters (24 / 3 * 4) with no padding needed. The raw bytes are wiped
// once encoded; the returned string is the caller's to keep.
Result<std::string> NewBridgeSecret() {
  std::array<uint8_t, kBridgeSecretBytes> bytes{};
  if (Status random = ids::RandomBytes(bytes); !random) return random.error();
  std::string secret = crypto::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      crypto::kRawUrlBase64);
  crypto::SecureWipe(std::span<uint8_t>(bytes));
  return secret;
}

// The compiled bridge between the table's compiler and its loader. Written and read on the
// start's own task, one after the other.
struct BridgeSlot {
  engine::Config config;
  // Covers a start that fails between compiling and loading, when no process has taken the payload
  // over.
  ~BridgeSlot() { WipeText(config.Payload); }
};

}  // namespace

nimbarManagedProcess::nimbarManagedProcess(std::shared_ptr<engine::Chain> chain,
                                           engine::Config bridge, engine::ChainReadiness ready)
    : chain_(std::move(chain)), bridge_(std::move(bridge)), ready_(std::move(ready)) {}

// Covers a process that was loaded but never started, for example when the pipeline fails to write
// its adapter intent.
nimbarManagedProcess::~nimbarManagedProcess() { WipeText(bridge_.Payload); }

// The result is held back until the bridge payload is wiped, so a failed start wipes it too. A
// process is therefore good for one Start; another attempt needs a newly compiled bridge.
Status nimbarManagedProcess::Start(const Context& ctx, const engine::Config& upstream) {
  Status started = chain_->Start(ctx, Context::Background(ctx.clock()), upstream, bridge_, ready_);
  WipeText(bridge_.Payload);
  return started;
}

// Any other chain state leaves both flags false, which the pipeline reads as an engine that is not
// running.
engine::ProcessState nimbarManagedProcess::State() const {
  const std::string state = chain_->State();
  engine::ProcessState out;
  out.Preparing = state == "starting" || state == "cleanup_pending";
  out.Running = state == "running";
  return out;
}

Status nimbarManagedProcess::Stop(const Context& ctx) { return chain_->Stop(ctx); }

// Asked of the chain on each call, so that the health check compares the port's owner with the
// bridge's present process and not with a remembered one.
platform::ProcessId nimbarManagedProcess::HealthListenerOwner() const {
  return chain_->BridgeState().PID;
}

engine::ProcessState nimbarManagedProcess::DNSProxyState() const {
  if (chain_->State() != "running") return {};
  return chain_->BridgeState();
}

engine::ProcessState nimbarManagedProcess::EndpointProcessState() const {
  if (chain_->State() != "running") return {};
  return chain_->UpstreamState();
}

// The hash in the build record is handed to the process as the expected one. The id inside the
// record has to match as well, or one engine's record could vouch for another's executable.
Result<std::shared_ptr<engine::Process>> loadNimbarChild(const std::filesystem::path& engines,
                                                        const std::filesystem::path& work_root,
                                                        std::string_view id) {
  Result<std::string> text = engine::ReadBuildRecord(engines, id);
  if (!text) return engine::ErrBinary;
  Result<engine::BuildRecord> record = engine::DecodeBuildRecord(*text);
  if (!record || record->id != id) return engine::ErrBinary;
  return engine::NewProcess(id, engine::EngineExecutablePath(engines, id), record->sha256,
                            work_root);
}

// The pause follows each failed check, so the number of attempts depends on how long a check
// takes: about 200 when it fails at once (10 s / 50 ms), far fewer when each one runs into its own
// timeout. An earlier deadline of the caller still ends the loop first.
Status retryNimbarReady(const Context& ctx, const std::function<Status(const Context&)>& check) {
  ScopedContext budget = WithTimeout(ctx, kNimbarReadyBudget);
  for (;;) {
    if (Status live = budget.ctx.Check(); !live) return live;
    if (check(budget.ctx)) return OkStatus();
    if (Status slept = SleepFor(budget.ctx, kNimbarReadyRetry); !slept) return slept;
  }
}

Status waitNimbarSOCKS(const Context& ctx, int port) {
  Result<platform::net::Socket> socket =
      platform::net::DialTcp4(ctx, "127.0.0.1", port, kNimbarSocksStep);
  if (!socket) return socket.error();
  // One deadline covers both the send and the read, and it starts after the connection is made;
  // the whole call can thus take about two seconds.
  const platform::net::RealDeadline deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kNimbarSocksStep);
  // Version 5, one method offered, method 0 (no authentication). The length is given because the
  // last byte is a zero, at which a plain C string would end after two bytes.
  if (Status sent = platform::net::SendAll(ctx, *socket, std::string("\x05\x01\x00", 3), deadline);
      !sent) {
    return sent;
  }
  Result<std::string> reply = platform::net::ReadExact(ctx, *socket, 2, deadline);
  if (!reply) return reply.error();
  // A proxy that insists on another method answers 05 FF, for example, and is not ready for a
  // bridge that comes without credentials.
  if (*reply != std::string("\x05\x00", 2)) return engine::ErrChainReadiness;
  return OkStatus();
}

Result<ManagedDependencies> nimbarManagedDependencies(const profile::Profile& profile,
                                                      int64_t socks_port, int64_t health_port,
                                                      const ManagedStartOptions& options) {
  // Equal ports are refused because both listeners sit on the loopback address and could not share
  // one.
  if (profile.Engine != profile::kEngineNimbar || !ValidPort(socks_port) ||
      !ValidPort(health_port) || socks_port == health_port) {
    return profile::ErrInvalid();
  }
  return nimbarManagedDependenciesWithDNS(profile, socks_port, health_port, 0, "", options);
}

Result<ManagedDependencies> nimbarManagedDependenciesWithDNS(
    const profile::Profile& profile, int64_t socks_port, int64_t health_port, int64_t dns_port,
    std::string_view dns_password, const ManagedStartOptions& options) {
  // Zero means no DNS ingress and skips the comparison; the other two ports are checked by
  // nimbarManagedDependencies before it calls this.
  if (dns_port != 0 && (dns_port == socks_port || dns_port == health_port)) {
    return profile::ErrInvalid();
  }
  Result<std::string> made = NewBridgeSecret();
  if (!made) return made.error();
  auto secret = std::make_shared<std::string>(std::move(*made));
  ManagedDependencies deps = nativeManagedDependencies(options);
  // The pipeline copies the hook table into its own state. The shared pointers make the hooks of
  // every copy meet on the same slot and the same secret.
  auto slot = std::make_shared<BridgeSlot>();
  const auto kept = std::make_shared<const profile::Profile>(profile);
  const std::string password(dns_password);

  deps.compile = [=](const profile::Profile& p, int64_t port, std::string_view device,
                     const netaddr::Prefix& prefix,
                     const netaddr::Address& endpoint) -> Result<engine::Config> {
    if (!IsGlobalUnicastIPv4(endpoint) || prefix.Masked().Contains(endpoint) ||
        port != health_port) {
      return profile::ErrInvalid();
    }
    Result<engine::Config> bridge =
        profile::CompileNimbarManagedBridge(socks_port, health_port, *secret, device, prefix);
    if (!bridge) return bridge.error();
    // A repeated compile must not leave the previous payload behind in memory.
    WipeText(slot->config.Payload);
    slot->config = std::move(*bridge);
    if (dns_port != 0) {
      Result<engine::Config> with_dns =
          profile::CompileOwnedDNSIngress(slot->config, dns_port, password, "nimbar");
      // Wiped before the result is looked at, so the configuration without DNS goes on both
      // outcomes.
      WipeText(slot->config.Payload);
      if (!with_dns) return with_dns.error();
      slot->config = std::move(*with_dns);
    }
    return profile::CompileManagedNimbarUpstream(p, socks_port, endpoint);
  };

  const auto roots = options.trusted_roots_pem;
  // The health check through the bridge: the bridge secret is the proxy's password.
  deps.health = [secret, roots](const Context& ctx, const profile::Profile& p, int64_t port,
                                platform::ProcessId owner) {
    // The change is made on a copy: the bridge's password must not replace the profile's own
    // credentials, which the caller still holds.
    profile::Profile through_bridge = p;
    through_bridge.Auth = profile::Auth{.Username = "", .Password = *secret};
    Status checked = checkManagedEgress(ctx, through_bridge, port,
                                        {.listener_owner = owner, .trusted_roots_pem = roots});
    WipeText(through_bridge.Auth->Password);
    return checked;
  };

  // The health function is copied in here, so replacing deps.health in the table later changes the
  // pipeline's check but not the bridge's readiness.
  deps.processConfig = [slot, kept, socks_port, health_port,
                        health = deps.health](const std::filesystem::path& engines,
                                              const std::filesystem::path& work_root,
                                              const engine::Config& config) -> ProcessResult {
    // An empty payload means that compile has not run, or that an earlier load already took the
    // bridge.
    if (config.Engine != engine::kNimbar || slot->config.Engine != engine::kSingBox ||
        slot->config.Payload.empty()) {
      return engine::ErrInvalidConfig;
    }
    Result<std::shared_ptr<engine::Process>> upstream =
        loadNimbarChild(engines, work_root, engine::kNimbar);
    if (!upstream) return upstream.error();
    Result<std::shared_ptr<engine::Process>> bridge =
        loadNimbarChild(engines, work_root, engine::kSingBox);
    if (!bridge) return bridge.error();
    Result<std::shared_ptr<engine::Chain>> chain = engine::NewHostOwnedChain(*upstream, *bridge);
    if (!chain) return chain.error();
    // Weak, because the readiness functions are handed to the chain itself and must not keep it
    // alive.
    std::weak_ptr<engine::Chain> watched = *chain;
    engine::ChainReadiness ready;
    // The bridge sends the tunnel's traffic to whatever listens on the SOCKS port: only the
    // upstream's own listener counts as ready.
    ready.Upstream = [socks_port, watched](const Context& ctx) {
      return retryNimbarReady(ctx, [&](const Context& c) -> Status {
        // The greeting shows that something answers as SOCKS5; the owner check after it shows that
        // it is the upstream's process. A failure of either is retried until the budget ends.
        if (Status answered = waitNimbarSOCKS(c, static_cast<int>(socks_port)); !answered) {
          return answered;
        }
        std::shared_ptr<engine::Chain> chain = watched.lock();
        if (!chain) return engine::ErrChainReadiness;
        return probe::CheckLoopbackListenerOwner(static_cast<int>(socks_port),
                                                 chain->UpstreamState().PID);
      });
    };
    // Readiness here is a full health check through the bridge, so it covers the bridge, the SOCKS
    // hop and the upstream together.
    ready.Bridge = [health, kept, health_port, watched](const Context& ctx) {
      return retryNimbarReady(ctx, [&](const Context& c) -> Status {
        std::shared_ptr<engine::Chain> chain = watched.lock();
        if (!chain) return engine::ErrChainReadiness;
        return health(c, *kept, health_port, chain->BridgeState().PID);
      });
    };
    engine::Config bridge_copy = slot->config;
    // The loader's copy is the only one the start needs from here on.
    WipeText(slot->config.Payload);
    // Left empty, the slot makes a second load fail with ErrInvalidConfig until compile has filled
    // it again.
    slot->config.Payload.clear();
    return std::shared_ptr<ManagedProcess>(std::make_shared<nimbarManagedProcess>(
        std::move(*chain), std::move(bridge_copy), std::move(ready)));
  };
  return deps;
}

ManagedStart StartManagedNimbarProfile(const Context& ctx, const profile::Profile& profile,
                                       const netaddr::Address& endpoint, int64_t socks_port,
                                       int64_t health_port,
                                       const std::filesystem::path& engines,
                                       const std::filesystem::path& work_root,
                                       const std::filesystem::path& journal_path,
                                       const ManagedStartOptions& options) {
  Result<ManagedDependencies> deps =
      nimbarManagedDependencies(profile, socks_port, health_port, options);
  // A refusal here comes before the pipeline has run, so it carries no stage and no session to
  // close.
  if (!deps) return {nullptr, deps.error()};
  return startManagedProfile(ctx, profile, endpoint, health_port, engines, work_root,
                             journal_path, *deps);
}

}  // namespace vantora::managedtun
