/*
 * Proves that traffic leaves through a running core by fetching the profile's health URL through
 * the core's local proxy. Both checks test the context, the health policy and the port before any
 * request, and Judge turns the response into a status. CheckProxyEgress sends Nimbar profiles down
 * the SOCKS5 path and, for the others, confirms who owns the listener before it attaches the
 * password. AwaitStartupEgress repeats a caller's probe, relying on remote_health_failed as the
 * one error worth retrying.
 */
#include "client/runtime/probe/egress.h"

#include "client/runtime/probe/errors.h"
#include "client/runtime/probe/http_get.h"
#include "client/runtime/probe/listener_owner.h"
#include "client/runtime/probe/socks5.h"

namespace vantora::probe {
namespace {

bool PortInRange(int port) { return port >= 1 && port <= 65535; }

// The outcome of one GET through the core.
Status Judge(const Context& ctx, const Result<HttpGetResponse>& response) {
  if (!response) {
    // Kept apart from remote_health_failed, which AwaitStartupEgress would retry although a
    // malformed URL cannot mend itself.
    if (response.error().Is(kUrlInvalid)) return Error(kHealthUrlInvalid);
    return ErrRemoteHealthFailed;
  }
  if (response->status < 200 || response->status > 299) return ErrRemoteHealthFailed;
  if (auto err = ctx.Err()) return *err;
  return OkStatus();
}

}  // namespace

Status CheckHealthPolicy(const engine::EngineProfile& profile, const engine::ProfileCodec& codec) {
  if (profile.health_url.empty()) return Error(kHealthUrlMissing);
  if (!profile.auth_password || profile.auth_password->empty()) return Error(kInvalidProfile);
  if (!codec.HealthHost(profile.health_url)) return Error(kInvalidProfile);
  return OkStatus();
}

Status AwaitStartupEgress(const Context& ctx, Duration budget, Duration interval,
                          const std::function<Status(const Context&)>& probe) {
  ScopedContext limited = WithTimeout(ctx, budget);
  for (;;) {
    if (auto err = limited.ctx.Err()) return *err;
    Status result = probe(limited.ctx);
    // Looked at before the result: a success that arrives after the budget is dropped, and a
    // request cut short by the budget reports the context's error instead of remote_health_failed.
    if (auto err = limited.ctx.Err()) return *err;
    if (result) return OkStatus();
    if (!result.error().Is(ErrRemoteHealthFailed)) return result;
    if (Status slept = SleepFor(limited.ctx, interval); !slept) return slept;
  }
}

Status CheckProxyEgress(const Context& ctx, const engine::EngineProfile& profile,
                        const engine::ProfileCodec& codec, int port,
                        platform::ProcessId owner_pid) {
  // Branches off before the owner check, so `owner_pid` plays no part for Nimbar; that path sends
  // no credentials.
  if (profile.engine == engine::kNimbar) return CheckSocks5Egress(ctx, profile, codec, port);
  if (auto err = ctx.Err()) return *err;
  if (Status s = CheckHealthPolicy(profile, codec); !s) return s;
  if (!PortInRange(port)) return Error(kRuntimeNotRunning);
  // The password is the profile's; it goes only to a listener the core itself holds.
  if (!CheckLoopbackListenerOwner(port, owner_pid)) return ErrRemoteHealthFailed;
  HttpGetRequest request;
  request.url = profile.health_url;
  request.http_proxy = "127.0.0.1:" + std::to_string(port);
  request.proxy_credentials = ProxyCredentials{"vantora", *profile.auth_password};
  request.timeout = kEgressRequestTimeout;
  return Judge(ctx, HttpGet(ctx, request));
}

Status CheckSocks5Egress(const Context& ctx, const engine::EngineProfile& profile,
                         const engine::ProfileCodec& codec, int port) {
  if (auto err = ctx.Err()) return *err;
  if (Status s = CheckHealthPolicy(profile, codec); !s) return s;
  if (!PortInRange(port)) return Error(kRuntimeNotRunning);
  std::string proxy = "127.0.0.1:" + std::to_string(port);
  HttpGetRequest request;
  request.url = profile.health_url;
  request.dial = [proxy](const Context& c, const std::string& target) {
    return Socks5Dial(c, proxy, target);
  };
  request.timeout = kEgressRequestTimeout;
  return Judge(ctx, HttpGet(ctx, request));
}

}  // namespace vantora::probe
