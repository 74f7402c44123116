// The engine manager's network probes: the health policy a profile must meet, the choice of a
// free loopback port, the proof that traffic leaves through a running core (a GET of the
// profile's health URL through the core's local proxy), and the wait for that proof after a
// core starts.
#pragma once

#include <functional>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/profileview/profile_view.h"

namespace vantora::probe {

inline constexpr auto kEgressRequestTimeout = std::chrono::seconds(8);

// health_url_missing; invalid_profile without an auth password or for a health URL the
// profile's host check refuses.
Status CheckHealthPolicy(const engine::EngineProfile& profile, const engine::ProfileCodec& codec);

// Runs `probe` with a context that ends after `budget` until it succeeds; only
// remote_health_failed is retried, every `interval`. The result after the budget is the budget
// context's error.
Status AwaitStartupEgress(const Context& ctx, Duration budget, Duration interval,
                          const std::function<Status(const Context&)>& probe);

// A GET of the profile's health URL through the core's local proxy on 127.0.0.1:`port`: the
// authenticated HTTP proxy (user "vantora", the auth password), or SOCKS5 for a Nimbar profile.
// The credentials go out only when process `owner_pid` holds every listener on that port.
// 2xx is success; transport failures and other statuses are remote_health_failed.
Status CheckProxyEgress(const Context& ctx, const engine::EngineProfile& profile,
                        const engine::ProfileCodec& codec, int port, platform::ProcessId owner_pid);

// The same through the SOCKS5 proxy on 127.0.0.1:`port`, which takes no credentials.
Status CheckSocks5Egress(const Context& ctx, const engine::EngineProfile& profile,
                         const engine::ProfileCodec& codec, int port);

}  // namespace vantora::probe
