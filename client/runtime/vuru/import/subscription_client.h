// The subscription client the session imports with: the subscription fetch client on an HTTP
// client of its own whose redirects must stay on the service's links.
#pragma once

#include <string_view>
#include <vector>

#include "client/runtime/profile/subscription/client.h"
#include "client/runtime/profile/subscription/http_client.h"

namespace vantora::vuru {

inline constexpr std::string_view kRedirectRejected = "vuru_redirect_rejected";
// A redirect chain ends after this many requests (so at most four redirects).
inline constexpr int kVuruMaxRequestsPerChain = 5;
inline constexpr Duration kVuruRequestTimeout = std::chrono::seconds(15);

// Direct connections, TLS 1.2 or newer, 10 s to connect, 15 s per request, and redirects only
// to links the subscription link policy accepts, within the chain limit; otherwise the request
// fails with "vuru_redirect_rejected". `base` carries test settings (a trusted test CA, where
// to connect); its limits and redirect rule are replaced. `extra` options come last.
profile::subscription::Client newVuruSubscriptionClient(
    profile::subscription::HttpClientOptions base = {},
    const std::vector<profile::subscription::ClientOption>& extra = {});

}  // namespace vantora::vuru
