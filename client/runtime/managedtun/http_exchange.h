// One HTTP GET of the managed tunnel's checks, on a fresh connection that is closed afterwards:
// through the engine's loopback HTTP proxy (a CONNECT tunnel for https, the absolute form for
// http) or straight to one address. TLS 1.2 or later; redirects are never followed (a redirect
// is itself the answer). What the exchange reached and how it failed is kept for the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::managedtun {

// The parts of an http or https URL an exchange needs.
struct HttpURL {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets or port
  std::string port;    // the URL's own port text, empty when it has none
  std::string path;    // path and query, "/" when empty
  bool has_user = false;
  bool has_fragment = false;

  // The port to connect to: the URL's, or the scheme's default.
  std::string EffectivePort() const;
  // host[:port] as a Host header carries it (brackets around an IPv6 host).
  std::string Authority() const;
};

// Parses with the URL grammar; nothing for text that is no URL.
std::optional<HttpURL> ParseHttpURL(std::string_view text);

// The loopback HTTP proxy an exchange goes through, and who must hold its port.
struct ProxyHop {
  int port = 0;
  std::string user;
  std::string password;
  // The process that must hold every listener on the port before the credentials go out; 0
  // leaves the port's listeners unchecked.
  platform::ProcessId owner = 0;
};

struct HttpExchange {
  HttpURL url;
  // With a proxy: the CONNECT target for https ("host:port"); without one: the address and port
  // the connection goes to.
  std::optional<ProxyHop> proxy;
  std::string connect_host;
  std::string connect_port;
  // Opens the direct connection instead of a plain dial (unused with a proxy).
  std::function<Result<platform::net::Socket>(const Context&, const std::string& host,
                                              const std::string& port)>
      dial;
  // The name TLS checks and sends; the URL's host when empty.
  std::string tls_name;
  // The one set of roots to trust (PEM); the system's roots when absent.
  std::optional<std::string> trusted_roots_pem;
  Duration timeout = std::chrono::seconds(8);
};

// What the exchange reached. The callbacks run on the caller's task.
struct HttpProgress {
  bool dial_started = false;
  bool dial_done = false;  // the connection was opened
  int proxy_status = 0;    // status of the proxy's answer to CONNECT
  bool tls_started = false;
  bool tls_done = false;  // the handshake finished
};

struct HttpOutcome {
  int status = 0;  // the response's status; 0 when none came
  HttpProgress progress;
  // The transport failure, when there was one; the exchange's own context error when its time
  // ran out or it was cancelled.
  std::optional<Error> error;
  bool record_header = false;   // the peer's first bytes were no TLS record
  bool non_tls_http = false;    // ... and they read "HTTP/"
  bool certificate = false;     // the peer's chain or name was refused
  bool end_of_stream = false;   // the peer closed the connection early
};

inline constexpr std::string_view kProxyListenerNotOwned = "proxy_listener_not_owned";

// Runs the exchange under `ctx` and the exchange's own time limit.
HttpOutcome RunHttpExchange(const Context& ctx, const HttpExchange& exchange);

}  // namespace vantora::managedtun
