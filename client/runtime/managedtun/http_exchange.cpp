/*
 * Carries out one GET over a new connection, through a loopback proxy or directly, and reports how
 * far it got. The work runs as a chain of steps that stops at the first error, with progress noted
 * along the way. After a failure the TLS stream is asked why it ended, and an expired or cancelled
 * context takes the place of whatever error came first. URL parsing with libcurl supplies the
 * parts that the requests are built from.
 */
#include "client/runtime/managedtun/http_exchange.h"

#include <curl/curl.h>

#include <memory>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/probe/errors.h"
#include "client/runtime/probe/listener_owner.h"
#include "client/runtime/probe/tls_stream.h"

namespace vantora::managedtun {
namespace {

using platform::net::Socket;

// Tested before each read of up to 4096 bytes, so a head can grow to 16384 + 4096 = 20480 bytes
// before it is refused.
constexpr size_t kMaxHead = 16 * 1024;
// Sets no limit of its own on sends and reads; the context passed along with it is what ends them.
const platform::net::RealDeadline kNoRealDeadline = platform::net::RealDeadline::max();

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part out and frees libcurl's string. With no flags set, escapes stay encoded and a
// missing port is not filled in with the scheme's default.
std::optional<std::string> Part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out = value;
  curl_free(value);
  return out;
}

// Reads a plain response head from the socket (up to the empty line).
Result<std::string> ReadPlainHead(const Context& ctx, const Socket& socket, bool* closed) {
  std::string head;
  char buffer[4096];
  // Searches the whole head again after each read, because the empty line can be split between two
  // of them.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) return Error("malformed HTTP response: head too long");
    Result<size_t> n = platform::net::ReadSome(ctx, socket, buffer, kNoRealDeadline);
    if (!n) return n.error();
    // Zero bytes mean that the peer closed the connection. The flag lets the caller tell this from
    // a socket error.
    if (*n == 0) {
      *closed = true;
      return Error("unexpected end of stream");
    }
    head.append(buffer, *n);
  }
  return head;
}

// Builds a whole header line, ending included, to be placed straight into a request. For user "a"
// and password "b" the encoded part is "YTpi". The result still reveals the password, so the
// caller has to wipe it.
std::string BasicCredentials(const ProxyHop& proxy) {
  std::string pair = proxy.user + ":" + proxy.password;
  std::string out = "Proxy-Authorization: Basic " + crypto::Base64Encode(pair) + "\r\n";
  crypto::SecureWipe(std::span<char>(pair.data(), pair.size()));
  return out;
}

}  // namespace

std::string HttpURL::EffectivePort() const {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

// The host is stored without brackets, so a colon in it marks an IPv6 address: "::1" with port
// 8443 gives "[::1]:8443". A default port is not added.
std::string HttpURL::Authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::optional<HttpURL> ParseHttpURL(std::string_view text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  // The flag also lets through schemes that libcurl does not support, so a parsed URL need not be
  // http or https; callers must look at the scheme.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(),
                           CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  HttpURL out;
  out.scheme = Part(url.get(), CURLUPART_SCHEME).value_or("");
  out.host = Part(url.get(), CURLUPART_HOST).value_or("");
  // libcurl returns an IPv6 host in its brackets. They come off here, and Authority puts them
  // back.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = Part(url.get(), CURLUPART_PORT).value_or("");
  out.path = Part(url.get(), CURLUPART_PATH).value_or("/");
  if (out.path.empty()) out.path = "/";
  // libcurl gives the query without its question mark: "/a" and "b=1" become "/a?b=1". A fragment
  // is only flagged, not added to the path.
  if (std::optional<std::string> query = Part(url.get(), CURLUPART_QUERY)) {
    out.path += "?" + *query;
  }
  out.has_user = Part(url.get(), CURLUPART_USER).has_value() ||
                 Part(url.get(), CURLUPART_PASSWORD).has_value();
  out.has_fragment = Part(url.get(), CURLUPART_FRAGMENT).has_value();
  return out;
}

HttpOutcome RunHttpExchange(const Context& ctx, const HttpExchange& exchange) {
  HttpOutcome outcome;
  // One limit covers dial, proxy, handshake and answer together, so a slow step leaves less time
  // for the next.
  ScopedContext limit = WithTimeout(ctx, exchange.timeout);
  const Context& c = limit.ctx;
  const bool tls = exchange.url.scheme == "https";
  // Kept outside the lambda because its findings are read after a failed run.
  std::optional<probe::TlsStream> stream;
  bool closed = false;

  auto run = [&]() -> Status {
    // Made before the dial, so roots that cannot be used end the exchange without a connection.
    Result<probe::TlsClientConfig> config = probe::TlsClientConfig::New(c, exchange.trusted_roots_pem);
    if (!config) return config.error();
    const std::string dial_host = exchange.proxy ? "127.0.0.1" : exchange.connect_host;
    const int dial_port = exchange.proxy ? exchange.proxy->port
                                         : std::atoi(exchange.connect_port.c_str());
    outcome.progress.dial_started = true;
    Result<Socket> socket =
        exchange.dial && !exchange.proxy
            ? exchange.dial(c, exchange.connect_host, exchange.connect_port)
            : platform::net::DialTcp4(c, dial_host, dial_port,
                                      c.Remaining().value_or(exchange.timeout));
    if (!socket) return socket.error();
    outcome.progress.dial_done = true;

    std::string credentials;
    if (exchange.proxy) {
      // A port reserved and released before the engine took it can be taken by any local
      // program: credentials go only to a listener of the process that should hold it.
      if (exchange.proxy->owner > 0) {
        if (Status owned = probe::CheckLoopbackListenerOwner(exchange.proxy->port,
                                                             exchange.proxy->owner);
            !owned) {
          return Error(kProxyListenerNotOwned);
        }
      }
      // Filled in only after the owner check. Without a proxy it stays empty and adds nothing to
      // the request.
      credentials = BasicCredentials(*exchange.proxy);
    }
    // Wipes the credentials on every way out of the lambda. Declared after the string, it is
    // destroyed first, while its reference still holds.
    struct Wipe {
      std::string& s;
      ~Wipe() { crypto::SecureWipe(std::span<char>(s.data(), s.size())); }
    } wipe{credentials};

    const std::string authority = exchange.url.Authority();
    // Sends one plain request (wiped once sent, as it may carry the credentials) and reads the
    // status of its answer.
    auto plain_exchange = [&](std::string request) -> Result<int> {
      Status sent = platform::net::SendAll(c, *socket, request, kNoRealDeadline);
      // Comes before the send's result is looked at, so a failed send wipes the request too.
      crypto::SecureWipe(std::span<char>(request.data(), request.size()));
      if (!sent) return sent.error();
      Result<std::string> head = ReadPlainHead(c, *socket, &closed);
      if (!head) return head.error();
      return probe::HttpStatusOf(*head);
    };
    if (!tls) {
      std::string request = "GET ";
      request += exchange.proxy ? "http://" + authority + exchange.url.path : exchange.url.path;
      request += " HTTP/1.1\r\nHost: " + authority + "\r\n" + credentials +
                 "User-Agent: vantora\r\nConnection: close\r\n\r\n";
      Result<int> status = plain_exchange(std::move(request));
      if (!status) return status.error();
      outcome.status = *status;
      return OkStatus();
    }

    if (exchange.proxy) {
      // The tunnel's target can differ from the URL's host, which allows pinning to an address
      // while TLS and the Host header keep the name.
      const std::string target = exchange.connect_host + ":" + exchange.connect_port;
      std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                            credentials + "\r\n";
      Result<int> status = plain_exchange(std::move(request));
      if (!status) return status.error();
      // Stored before the test below, so a refusal such as 407 reaches the caller.
      outcome.progress.proxy_status = *status;
      if (*status != 200) return Error("proxy refused the tunnel");
    }
    outcome.progress.tls_started = true;
    stream.emplace(*socket, *config);
    const std::string name = exchange.tls_name.empty() ? exchange.url.host : exchange.tls_name;
    if (Status handshake = stream->Handshake(c, name); !handshake) return handshake;
    outcome.progress.tls_done = true;
    // Leaves the proxy credentials out, since this request goes through the tunnel to the server.
    const std::string request = "GET " + exchange.url.path + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nUser-Agent: vantora\r\nConnection: close\r\n\r\n";
    if (Status sent = stream->Write(c, request); !sent) return sent;
    Result<std::string> head = stream->ReadHead(c);
    if (!head) return head.error();
    Result<int> status = probe::HttpStatusOf(*head);
    if (!status) return status.error();
    // Any status counts as a finished exchange, a 404 too; judging it is left to the caller.
    outcome.status = *status;
    return OkStatus();
  };

  Status result = run();
  if (result) return outcome;
  outcome.error = result.error();
  // There is a stream only if the exchange got as far as TLS; earlier failures leave these flags
  // false.
  if (stream) {
    outcome.record_header = stream->RecordHeaderRefused();
    outcome.non_tls_http = outcome.record_header && stream->PeerFirstBytes() == "HTTP/";
    outcome.certificate = stream->CertificateRefused();
    closed = closed || stream->PeerClosed();
  }
  outcome.end_of_stream = closed;
  // An exchange cut short by its time limit or its caller ends with that context's error.
  if (c.Done()) outcome.error = *c.Err();
  return outcome;
}

}  // namespace vantora::managedtun
