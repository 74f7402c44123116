/*
 * Turns a profile with a TUN section into a running tunnel, and separately judges whether a
 * profile document could be started this way. The starter from configureServiceManagedTunnel works
 * in a fixed order: it resolves the server to one address, reserves ports, then hands both to
 * startServiceManagedProfile, which picks the pipeline by engine. An error in one step ends the
 * start, so no pipeline runs without an address and its ports. The shape check starts nothing: it
 * parses the document, tests the rules and compiles once with trial values.
 */
#include "client/runtime/managedtun/experiment.h"

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/managedtun/http_exchange.h"
#include "client/runtime/managedtun/nimbar.h"
#include "client/runtime/managedtun/shared.h"
#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/platform/namelookup/namelookup.h"
#include "client/runtime/profile/compile/managed.h"
#include "client/runtime/profile/parse.h"

namespace vantora::managedtun {
namespace {

// Used only by managedProfileShapeReady, to have complete arguments for a trial compile. A real
// start takes its port from reserveManagedPorts and its address from resolveManagedEndpoint.
constexpr int64_t kTrialPort = 18080;
constexpr std::string_view kTrialEndpoint = "203.0.113.9";
constexpr std::string_view kTrialDevice = "VNL0000000000";

// A host that is an address literal must be a public IPv4 address; a name passes.
bool LiteralIsPublic(std::string_view host) {
  Result<netaddr::Address> literal = netaddr::Address::Parse(host);
  return !literal || IsPublicIPv4(literal->Unmap());
}

}  // namespace

Result<netaddr::Address> resolveManagedEndpoint(const Context& ctx, std::string_view host,
                                                const EndpointLookup& lookup) {
  // Comes before the host and lookup tests, so an ended context wins over a missing lookup.
  if (Status live = ctx.Check(); !live) return live.error();
  std::vector<netaddr::Address> candidates;
  if (Result<netaddr::Address> literal = netaddr::Address::Parse(host)) {
    candidates.push_back(*literal);
  } else {
    if (!lookup || host.empty()) return Error(kManagedEndpointUnavailable);
    Result<std::vector<netaddr::Address>> found = lookup(ctx, host);
    if (!found) {
      // A failed lookup is reduced to one code unless the context has ended. Its own error then
      // goes back, so the caller can tell a cancel or time-out from a name without a usable
      // address.
      if (ctx.Done()) return *ctx.Err();
      return Error(kManagedEndpointUnavailable);
    }
    candidates = std::move(*found);
  }
  for (const netaddr::Address& candidate : candidates) {
    if (IsPublicIPv4(candidate.Unmap())) return candidate.Unmap();
  }
  return Error(kManagedEndpointUnavailable);
}

Result<std::vector<int>> reserveManagedPorts(int count) {
  if (count < 1 || count > 3) return Error(kManagedProxyPortUnavailable);
  // Each listener stays open until the last port is chosen. Closing one before opening the next
  // would let the system hand out the same port twice, and a chain start refuses equal ports. An
  // early return closes those opened so far along with the vector.
  std::vector<platform::net::Listener> open;
  for (int i = 0; i < count; ++i) {
    Result<platform::net::Listener> listener = platform::net::ListenLoopback(0);
    if (!listener) return Error(kManagedProxyPortUnavailable);
    open.push_back(std::move(*listener));
  }
  std::vector<int> ports;
  for (const platform::net::Listener& listener : open) ports.push_back(listener.port);
  return ports;  // the listeners close as `open` goes
}

ManagedTunnelStart startServiceManagedProfile(const Context& ctx, const profile::Profile& profile,
                                              const netaddr::Address& endpoint,
                                              const std::vector<int>& ports,
                                              const std::filesystem::path& engines,
                                              const std::filesystem::path& work_root,
                                              const std::filesystem::path& journal_path,
                                              const SingleStarter& single,
                                              const ChainStarter& chain) {
  if (!profile.Tun || !profile.Tun->Enabled) return {nullptr, Error(kTunProfileRequired)};
  ManagedStart started;
  if (profile.Engine == profile::kEngineNimbar) {
    // Tested before the chain is called: {20000, 20000} or a single port stops here, and an empty
    // starter gives the same code.
    if (ports.size() != 2 || ports[0] == ports[1] || !chain) {
      return {nullptr, Error(kManagedProxyPortUnavailable)};
    }
    started = chain(ctx, profile, endpoint, ports[0], ports[1], engines, work_root, journal_path);
  } else if ((profile.Engine == profile::kEngineMihomo ||
              profile.Engine == profile::kEngineSingBox) &&
             ports.size() == 1 && single) {
    started = single(ctx, profile, endpoint, ports[0], engines, work_root, journal_path);
  } else {
    // Reached by an unknown engine, but also by mihomo or sing-box with a port count other than
    // one or with an empty starter.
    return {nullptr, profile::ErrInvalid()};
  }
  // The session is tested before the error because a start can give both, and returning the error
  // alone would lose the caller's handle on the session.
  if (started.session) return {started.session, started.error};
  // Status is true on success, so this is a start that reports success without a session. Passed
  // on unchanged, it would look like a started tunnel.
  if (started.error) return {nullptr, Error(kTunStartMissingSession)};
  return {nullptr, started.error};
}

ManagedTunnelStarter configureServiceManagedTunnel(const std::filesystem::path& engines,
                                                   const std::filesystem::path& work_root,
                                                   const std::filesystem::path& journal_path,
                                                   const ManagedStartOptions& options) {
  // Captures by value, so the starter stays usable after this call's reference arguments are gone.
  return [=](const Context& ctx, const profile::Profile& profile) -> ManagedTunnelStart {
    Result<netaddr::Address> endpoint = [&] {
      // The budget bounds the lookup alone: the scoped context lives only in this inner lambda,
      // and the pipeline below gets ctx without the eight-second limit.
      ScopedContext lookup = WithTimeout(ctx, kEndpointLookupBudget);
      return resolveManagedEndpoint(
          lookup.ctx, profile.Server.Host, [](const Context& c, std::string_view host) {
            return platform::namelookup::Resolve(c, host, platform::namelookup::Family::kIPv4);
          });
    }();
    if (!endpoint) return {nullptr, endpoint.error()};
    // Reserving after the lookup keeps the lookup's seconds out of the gap in which another
    // process could take a released port.
    Result<std::vector<int>> ports =
        reserveManagedPorts(profile.Engine == profile::kEngineNimbar ? 2 : 1);
    if (!ports) return {nullptr, ports.error()};
    SingleStarter single = [options](const Context& c, const profile::Profile& p,
                                     const netaddr::Address& e, int64_t port,
                                     const std::filesystem::path& en,
                                     const std::filesystem::path& w,
                                     const std::filesystem::path& j) {
      return StartManagedProfile(c, p, e, port, en, w, j, options);
    };
    ChainStarter chain = [options](const Context& c, const profile::Profile& p,
                                   const netaddr::Address& e, int64_t socks, int64_t health,
                                   const std::filesystem::path& en,
                                   const std::filesystem::path& w,
                                   const std::filesystem::path& j) {
      return StartManagedNimbarProfile(c, p, e, socks, health, en, w, j, options);
    };
    return startServiceManagedProfile(ctx, profile, *endpoint, *ports, engines, work_root,
                                      journal_path, single, chain);
  };
}

bool managedProfileShapeReady(std::string_view document) {
  Result<profile::Profile> parsed = profile::Parse(document);
  if (!parsed) return false;
  const profile::Profile& p = *parsed;
  if (p.Engine != profile::kEngineMihomo && p.Engine != profile::kEngineSingBox &&
      p.Engine != profile::kEngineNimbar) {
    return false;
  }
  if (!p.Tun || !p.Tun->Enabled || p.HealthURL.empty()) return false;
  // A profile without a routing section passes; one with a section must use the all-proxy mode.
  if (p.Routing && p.Routing->Mode != profile::kRoutingAllProxy) return false;
  std::optional<HttpURL> url = ParseHttpURL(p.HealthURL);
  // Stricter than checkManagedEgress, which also accepts plain http.
  if (!url || url->scheme != "https" || url->host.empty() || url->has_user || url->has_fragment) {
    return false;
  }
  if (!LiteralIsPublic(p.Server.Host) || !LiteralIsPublic(url->host)) return false;
  const netaddr::Address endpoint = *netaddr::Address::Parse(kTrialEndpoint);
  const netaddr::Prefix prefix =
      *netaddr::Prefix::Parse(kManagedTunPrefix, {.allow_host_bits = true});
  // Only a starting value, since a Result holds either a value or an error; each branch below
  // replaces it.
  Result<engine::Config> compiled = profile::ErrInvalid();
  if (p.Engine == profile::kEngineNimbar) {
    compiled = profile::CompileManagedNimbarUpstream(p, kTrialPort, endpoint);
  } else if (p.Engine == profile::kEngineSingBox) {
    compiled = profile::CompileManagedSingBoxTun(p, kTrialPort, kTrialDevice, prefix, endpoint);
  } else {
    compiled = profile::CompileManagedMihomoTun(p, kTrialPort, kTrialDevice, prefix, endpoint);
  }
  if (!compiled) return false;
  // Only the verdict is needed. The payload was compiled from a profile that can hold a password,
  // so its bytes are wiped before the memory is released.
  crypto::SecureWipe(std::span<char>(compiled->Payload.data(), compiled->Payload.size()));
  return true;
}

std::string ManagedProfileCheckReport(bool valid) {
  vantora::json::Writer w;
  w.Field("schema", 1).Field("scope", kProfileCheckScope).Field("valid", valid);
  return w.Dump().value_or("");
}

}  // namespace vantora::managedtun
