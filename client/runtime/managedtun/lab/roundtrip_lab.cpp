/*
 * Builds the two ends of one HTTP exchange and runs the route lab between them. A serving task
 * takes a single connection on a loopback port, checks the CONNECT and then the GET inside it,
 * while the client side dials the lab destination and compares what comes back. One random nonce
 * ties the two together: it is the proxy password, the path asked for and the body of the answer.
 * The two sides also share the atomics `stage_`, which tells the client whether a retry can still
 * succeed, and `answered_`, which shows that the reply came from the fixture. The fixture has to
 * exist before the engine's configuration is made, since that carries its port and nonce.
 */
#include "client/runtime/managedtun/lab/roundtrip_lab.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/managedtun/lab/lab_deadline.h"
#include "client/runtime/managedtun/lab/route_self_test.h"
#include "client/runtime/platform/net/udp.h"

namespace vantora::managedtun::lab {
namespace {

namespace net = platform::net;

// 24 random bytes become 48 hex characters, which need no escaping in a path or in a Basic
// credential.
constexpr size_t kNonceBytes = 24;
// The client tests this limit before each read, not after: it goes on while it holds at most 1024
// + 512 = 1536 bytes, so with 512-byte reads a response can grow to 2048.
constexpr size_t kResponseLimit = 1024;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
const Error ErrRequestFailed{"roundtrip_request_failed"};
const Error ErrResponseInvalid{"roundtrip_response_invalid"};

// The parts of a request head that the fixture compares. A header that is absent leaves its field
// empty, which then fails the comparison with the expected value.
struct Request {
  std::string method;
  std::string target;
  std::string host;
  std::string proxy_authorization;
};

// Reads one request head through a reader that passes at most the budget's bytes of the
// connection in total; the bytes after the head stay in `buffered`.
std::optional<Request> ReadRequest(const Context& ctx, const net::Socket& conn,
                                   net::RealDeadline deadline, std::string& buffered,
                                   size_t& budget) {
  char chunk[4096];
  size_t end;
  while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
    // The budget is spent across both requests of the connection, so a head that has not ended
    // when it reaches zero counts as unreadable.
    if (budget == 0) return std::nullopt;
    Result<size_t> got =
        net::ReadSome(ctx, conn, std::span<char>(chunk, std::min(sizeof(chunk), budget)), deadline);
    if (!got || *got == 0) return std::nullopt;
    budget -= *got;
    buffered.append(chunk, *got);
  }
  // The head keeps the CRLF of its last line, so every field line is terminated and the search in
  // the loop below finds an end. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" `end` is 23, the head is
  // 25 bytes long and 27 are erased.
  const std::string head = buffered.substr(0, end + 2);
  buffered.erase(0, end + 4);
  const size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  // Two different spaces are needed, with the version after the last one. In "GET /ab HTTP/1.1"
  // they are at 3 and 7, so the target is the 3 characters from position 4, "/ab".
  if (first == std::string::npos || last == first || !line.substr(last + 1).starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  Request request{.method = line.substr(0, first),
                  .target = line.substr(first + 1, last - first - 1),
                  .host = "",
                  .proxy_authorization = ""};
  for (size_t at = line_end + 2; at < head.size();) {
    const size_t next = head.find("\r\n", at);
    const std::string field = head.substr(at, next - at);
    at = next + 2;
    const size_t colon = field.find(':');
    // A line without a colon is skipped, not refused. If a header is repeated, the last value
    // wins.
    if (colon == std::string::npos) continue;
    const std::string_view value = strings::TrimAsciiWhitespace(std::string_view(field).substr(colon + 1));
    const std::string_view name = std::string_view(field).substr(0, colon);
    if (strings::EqualsIgnoreAsciiCase(name, "Host")) request.host = value;
    if (strings::EqualsIgnoreAsciiCase(name, "Proxy-Authorization")) {
      request.proxy_authorization = value;
    }
  }
  return request;
}

}  // namespace

std::string roundTripDestination() { return labDestinationAt(kRoundTripPort); }

Result<std::unique_ptr<roundTripFixture>> roundTripFixture::newRoundTripFixture() {
  Result<std::string> nonce = ids::RandomHex(kNonceBytes);
  if (!nonce) return nonce.error();
  std::unique_ptr<roundTripFixture> f(new roundTripFixture());
  Result<net::Listener> listener = net::ListenTcp4("127.0.0.1", 0);
  if (!listener) return listener.error();
  f->listener_ = std::move(*listener);
  f->nonce_ = std::move(*nonce);
  roundTripFixture* self = f.get();
  // Started last, because the task reads `listener_` and `nonce_` from another thread. The raw
  // pointer stays good when the fixture is returned, as only the unique_ptr moves and not the
  // object.
  f->task_.Start([self](const Context& life) { self->serve(life); });
  return f;
}

// Plays the proxy and then the web server on the same socket, raising `stage_` after each step.
// Each early return ends the task without another accept, so a failed attempt uses up the fixture.
void roundTripFixture::serve(const Context& life) {
  Result<net::Socket> conn = net::Accept(life, listener_);
  if (!conn) return;
  stage_ = 1;
  // The one connection lives at most 10 s from its acceptance; nothing extends it.
  ScopedContext lifetime = WithTimeout(life, kRoundTripConnectionLifetime);
  const net::RealDeadline deadline = DeadlineIn(kRoundTripConnectionLifetime);
  // Shared by both reads: a client may send its GET together with the CONNECT, and those bytes
  // wait here for the second read.
  std::string buffered;
  size_t budget = kRoundTripRequestBudget;
  std::optional<Request> proxy = ReadRequest(lifetime.ctx, *conn, deadline, buffered, budget);
  if (!proxy) return;
  stage_ = 2;
  const std::string credentials =
      "Basic " + crypto::Base64Encode("vantora:" + nonce_, crypto::kStdBase64);
  // All three are compared exactly, including the port in the target and the case of "Basic".
  if (proxy->method != "CONNECT" || proxy->target != roundTripDestination() ||
      proxy->proxy_authorization != credentials) {
    IgnoreError(net::SendAll(lifetime.ctx, *conn,
                             "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                             deadline));
    return;
  }
  if (!net::SendAll(lifetime.ctx, *conn, "HTTP/1.1 200 Connection Established\r\n\r\n", deadline)) {
    return;
  }
  stage_ = 3;
  std::optional<Request> tunnelled = ReadRequest(lifetime.ctx, *conn, deadline, buffered, budget);
  if (!tunnelled) return;
  stage_ = 4;
  if (tunnelled->method != "GET" || tunnelled->host != roundTripDestination() ||
      tunnelled->target != "/" + nonce_) {
    return;
  }
  // Set before the reply is sent. The client reads this flag as soon as it has the body, and could
  // still find it false if it were set afterwards. It therefore means that the right request
  // arrived, not that the reply was delivered.
  answered_ = true;
  IgnoreError(net::SendAll(lifetime.ctx, *conn,
                           "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(nonce_.size()) +
                               "\r\nConnection: close\r\n\r\n" + nonce_,
                           deadline));
}

Status roundTripFixture::exchange(const Context& ctx) {
  ScopedContext budget = WithTimeout(ctx, kRoundTripExchangeBudget);
  const std::string request = "GET /" + nonce_ + " HTTP/1.1\r\nHost: " + roundTripDestination() +
                              "\r\nConnection: close\r\n\r\n";
  for (;;) {
    // Renewed for each attempt; the total over all attempts is held by `budget.ctx`.
    const net::RealDeadline deadline = DeadlineIn(kRoundTripExchangeBudget);
    Result<net::Socket> conn = net::DialTcp4(budget.ctx, kLabDestinationAddress, kRoundTripPort,
                                             kRoundTripExchangeBudget);
    std::string response;
    bool sent = false;
    if (conn) {
      sent = net::SendAll(budget.ctx, *conn, request, deadline).has_value();
      char chunk[512];
      // The request asks for "Connection: close", so the end of the response is the end of the
      // connection, and Content-Length is not consulted.
      while (sent && response.size() <= kResponseLimit + 512) {
        Result<size_t> got = net::ReadSome(budget.ctx, *conn, chunk, deadline);
        if (!got || *got == 0) break;
        response.append(chunk, *got);
      }
    }
    if (!response.empty()) {
      // The first response is the result: no redirect is followed.
      const size_t end = response.find("\r\n\r\n");
      // The body has to be the nonce and nothing more. `answered_` is checked as well, so a
      // matching text alone does not pass.
      const bool ok = end != std::string::npos && response.starts_with("HTTP/1.1 200 ") &&
                      response.substr(end + 4) == nonce_ && answered_.load();
      return ok ? OkStatus() : Status(ErrResponseInvalid);
    }
    // Once the fixture has taken the connection a failed request is final: it takes no other.
    if (stage_.load() != 0) return ErrRequestFailed;
    if (!SleepFor(budget.ctx, kRetryPause)) return ErrRequestFailed;
  }
}

// Replaces the proxies and rules of the base payload and keeps its other keys in their order. The
// parse throws on invalid JSON, so the base payload must be well formed.
engine::Config roundTripLabConfig(const std::string& adapter, const roundTripFixture& fixture) {
  engine::Config config = labConfig(adapter);
  nlohmann::ordered_json payload = nlohmann::ordered_json::parse(config.Payload);
  payload["proxies"] = nlohmann::ordered_json::array({{{"name", "lab-loopback"},
                                                       {"type", "http"},
                                                       {"server", "127.0.0.1"},
                                                       {"port", fixture.port()},
                                                       {"username", "vantora"},
                                                       {"password", fixture.nonce()}}});
  // The lab destination's rule stands before the catch-all, so the lab's flow goes to the fixture
  // and other traffic is rejected.
  payload["rules"] = {labDestinationRule("lab-loopback"), "MATCH,REJECT"};
  config.Payload = payload.dump();
  return config;
}

TunRouteLabReport RunTunRoundTripLab(const Context& ctx, const std::filesystem::path& engines,
                                     const std::filesystem::path& journal) {
  TunRouteLabReport report;
  if (!startLabReport(report, kRoundTripScope, journal)) return report;
  Result<std::unique_ptr<roundTripFixture>> fixture = roundTripFixture::newRoundTripFixture();
  if (!fixture) {
    report.Error = "roundtrip_fixture_failed";
    return report;
  }
  // Stays false if the lab fails before the exchange is run.
  bool verified = false;
  report = runConfiguredTunRouteLab(
      ctx, engines, journal,
      [&](const std::string& adapter) { return roundTripLabConfig(adapter, **fixture); },
      [&](const Context& c, platform::ProcessId) {
        Status exchanged = (*fixture)->exchange(c);
        verified = exchanged.has_value() && (*fixture)->answered();
        return exchanged;
      });
  (*fixture)->Close();
  // Set after the run because the assignment above replaces the whole report.
  report.RoundTripVerified = verified;
  finishLabReport(report, kRoundTripScope, verified, "roundtrip_not_verified");
  return report;
}

}  // namespace vantora::managedtun::lab
