// The HTTP client the subscription fetch runs on (libcurl): direct connections only, names looked
// up by the machine's name lookup (the name lookup port), TLS 1.2 or newer verified against the
// machine's trust store (the certificate store port), bounded connects, a capped body, redirects
// followed by our own policy, and cancellation by the caller's context at any point of the
// exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/subscription/headers.h"
#include "client/runtime/profile/subscription/mask.h"
#include "client/runtime/profile/subscription/url.h"

namespace vantora::profile::subscription {

struct HttpClientOptions {
  Duration connect_timeout = std::chrono::seconds(10);  // TCP connect and TLS handshake
  Duration tcp_keepalive = std::chrono::seconds(30);
  Duration expect_continue_timeout = std::chrono::seconds(1);
  size_t max_idle_connections = 10;
  Duration idle_connection_timeout = std::chrono::seconds(90);
  int max_redirects = 10;
  // false: a redirect is not followed but handed back as the response, like any other answer.
  bool follow_redirects = true;
  // PEM of the one certificate authority to trust instead of the machine's store. For tests
  // against a CA made at test time; never set from the environment.
  std::optional<std::string> trusted_ca_pem;
  // Held against every redirect target, with the number of requests the chain has made so far,
  // after the request's own check; its error ends the request. For a client that may only ever
  // reach links of one kind, whoever builds the request.
  std::function<Status(const ParsedURL& target, int requests_made)> redirect_policy{};
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries: a connection to HOST:PORT goes to the other
  // place while the name is still the one TLS checks, and no name is looked up. For tests that
  // reach a loopback server under a service's name; never set from the environment.
  std::vector<std::string> connect_to{};
};

struct HttpRequest {
  std::string url;  // absolute http or https URL without user information
  std::vector<std::pair<std::string, std::string>> headers;
  // Names of headers sent only to the origin of `url` (scheme, host and port), never to
  // another origin a redirect names.
  std::vector<std::string> same_origin_headers;
  // Runs for every redirect, with the URL that answered and the target, before the target is
  // requested; its error ends the request.
  std::function<Status(const ParsedURL& from, const ParsedURL& target)> check_redirect;
  size_t max_body_bytes = 4 << 20;
  // When set, takes the body piece by piece as it arrives, with the answer's status and headers
  // (at most max_body_bytes of it, the cap counted as for `body`), and `body` stays empty;
  // returning false ends the transfer, which the response reports in body_error. For bodies too
  // large to hold in memory.
  std::function<bool(int status, const ResponseHeaders& headers, std::string_view piece)>
      body_sink;
};

struct HttpResponse {
  int status = 0;
  std::string url;  // the URL that gave this answer
  ResponseHeaders headers;
  std::string body;  // at most max_body_bytes; a longer body is cut without a failure
  bool truncated = false;
  std::optional<Error> body_error;  // reading the body failed after the headers arrived
};

struct HttpFailure {
  URLOperationError err;  // Op "Get", the URL the failure concerns, the cause
  bool timeout = false;   // the transport itself reported a timeout
};

inline constexpr std::string_view kTooManyRedirects = "stopped after 10 redirects";

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET with redirects. A context that ends fails the exchange at once with the context's
  // error as the cause. Safe to call from several threads.
  std::expected<HttpResponse, HttpFailure> Get(const Context& ctx, const HttpRequest& request);

 private:
  struct Slot;
  struct Hop;

  std::unique_ptr<Slot> TakeSlot();
  void ReturnSlot(std::unique_ptr<Slot> slot);
  std::expected<HttpResponse, HttpFailure> RunHop(const Context& ctx, Slot& slot,
                                                  const ParsedURL& target,
                                                  const std::vector<std::string>& header_lines,
                                                  const HttpRequest& request, std::string* redirect);

  HttpClientOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

}  // namespace vantora::profile::subscription
