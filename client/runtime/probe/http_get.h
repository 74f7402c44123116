// One HTTP GET for the probes (libcurl): through a loopback HTTP proxy with basic credentials,
// or over connections that a dial function opens (SOCKS5); a fresh connection per request,
// redirects never followed, a total time limit, and cancellation by the context at any point.
// An HTTPS server's chain is verified against the machine's trusted roots.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::probe {

using Socket = platform::net::Socket;

// The URL cannot be turned into a GET request.
inline constexpr std::string_view kUrlInvalid = "url_invalid";
// The exchange failed: connect, proxy, TLS, time-out, a broken answer or cancellation.
inline constexpr std::string_view kHttpTransportFailed = "http_transport_failed";

struct ProxyCredentials {
  std::string user;
  std::string password;
};

struct HttpGetRequest {
  std::string url;
  // "127.0.0.1:<port>" of an HTTP proxy; empty for none.
  std::string http_proxy;
  std::optional<ProxyCredentials> proxy_credentials;
  // Opens every connection to "host:port" instead of the system (the proxy is then unused).
  std::function<Result<Socket>(const Context& ctx, const std::string& target)> dial;
  Duration timeout = std::chrono::seconds(8);
  // Body bytes kept; the exchange stops at the first byte beyond them.
  size_t max_body = 0;
};

struct HttpGetResponse {
  int status = 0;
  std::string body;
};

// Errors: kUrlInvalid; kHttpTransportFailed (with the transport's text); the context's error
// when it ended.
Result<HttpGetResponse> HttpGet(const Context& ctx, const HttpGetRequest& request);

}  // namespace vantora::probe
