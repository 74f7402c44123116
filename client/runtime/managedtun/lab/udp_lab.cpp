/*
 * Proves that UDP datagrams make the round trip through the lab adapter and the engine, using a
 * small SOCKS5 proxy on loopback as the far end. The fixture draws random bytes, builds its secret
 * and expected packets from them, and serves one control connection and a UDP relay on a
 * background task. The engine configuration sends the lab destination to that proxy, and the hold
 * sends each request and waits for its answer. The relay and the sender share a bit mask of
 * requests seen, so an answer counts only if its request reached the relay. The fixture must be
 * running before the configuration is made, and must stay up until the lab returns.
 */
#include "client/runtime/managedtun/lab/udp_lab.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/netaddr/host_port.h"
#include "client/runtime/managedtun/lab/lab_deadline.h"
#include "client/runtime/managedtun/lab/route_self_test.h"
#include "client/runtime/platform/net/udp.h"

namespace vantora::managedtun::lab {
namespace {

namespace net = platform::net;

constexpr size_t kFixtureRandomBytes = 32;
// Larger than the biggest lab datagram, 1200 bytes plus a 10-byte header, so those are not
// truncated.
constexpr size_t kRelayBuffer = 2048;
constexpr auto kUDPDial = std::chrono::seconds(1);

// High byte first, as SOCKS5 writes ports: 0x1234 gives the bytes 12 34.
std::string Be16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// The three datagrams of the UDP lab and their digests.
void UDPLabDatagrams(std::string_view random, std::vector<std::string>& requests,
                     std::vector<std::string>& responses) {
  const size_t sizes[] = {64, 512, 1200};
  for (size_t i = 0; i < 3; ++i) {
    std::string request(random);
    // Pads the 32 random bytes with the value i + 1: the first request is those bytes and 32 bytes
    // of 1. The sizes differ, so a payload can match only one request.
    request.resize(sizes[i], static_cast<char>(i + 1));
    const crypto::Sha256Digest digest = crypto::Sha256(request);
    requests.push_back(std::move(request));
    responses.emplace_back(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
}

}  // namespace

std::string udpLabHeader(uint16_t port) {
  return std::string("\x00\x00\x00\x01\xc6\x12\xff\xfe", 8) + Be16(port);
}

std::string udpLabDestination() { return labDestinationAt(kUDPLabPort); }

// Needs at least 10 bytes: the first 8 become the label, "vn-" and 16 hex digits or 19 characters,
// and the next 2 the DNS message ID. Random names keep an answer from another run or a cache from
// matching.
std::pair<std::string, std::string> dnsLabPackets(std::string_view random32) {
  const std::string label = "vn-" + ids::HexLower(std::span<const uint8_t>(
                                        reinterpret_cast<const uint8_t*>(random32.data()), 8));
  std::string question;
  question += static_cast<char>(label.size());
  question += label;
  question += static_cast<char>(7);
  question += "invalid";
  // The zero byte ends the name; type A and class IN follow.
  question += std::string("\x00\x00\x01\x00\x01", 5);
  const std::string id(random32.substr(8, 2));
  std::string query = id + std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) + question;
  // Repeats the ID and question, then adds one A record. Its name is a pointer to offset 12, where
  // the question starts right after the DNS header; its TTL is 0 and its address 198.18.255.42.
  std::string answer = id + std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 10) + question +
                       std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04", 12) +
                       std::string("\xc6\x12\xff\x2a", 4);
  return {std::move(query), std::move(answer)};
}

Result<std::unique_ptr<udpLabFixture>> udpLabFixture::newUDPFixture(uint16_t port, bool dns) {
  std::array<uint8_t, kFixtureRandomBytes> random{};
  if (Status drawn = ids::RandomBytes(random); !drawn) return drawn.error();
  std::unique_ptr<udpLabFixture> f(new udpLabFixture());
  Result<net::Listener> listener = net::ListenTcp4("127.0.0.1", 0);
  if (!listener) return listener.error();
  Result<net::Socket> udp = net::BindUdp4("127.0.0.1", 0);
  if (!udp) return udp.error();
  // Port 0 let the system choose, so the real port is read back for the associate reply.
  Result<int> relay_port = net::LocalPort(*udp);
  if (!relay_port) return relay_port.error();
  f->listener_ = std::move(*listener);
  f->control_port_ = f->listener_.port;
  f->udp_ = std::move(*udp);
  f->relay_port_ = *relay_port;
  f->port_ = port;
  f->secret_ = ids::HexLower(random);
  const std::string_view bytes(reinterpret_cast<const char*>(random.data()), random.size());
  if (dns) {
    auto [query, answer] = dnsLabPackets(bytes);
    f->requests_.push_back(std::move(query));
    f->responses_.push_back(std::move(answer));
  } else {
    UDPLabDatagrams(bytes, f->requests_, f->responses_);
  }
  // The task keeps a raw pointer, which stays valid when the unique_ptr is moved because the
  // object itself does not move. Everything the task reads is filled in before Start.
  udpLabFixture* self = f.get();
  f->task_.Start([self](const Context& life) { self->serve(life); });
  return f;
}

// Plays the server side of one SOCKS5 session, in order: greeting, user and password, UDP
// associate, relay. A read that fails or a message that does not fit ends the session, and no
// second connection is accepted.
void udpLabFixture::serve(const Context& life) {
  Result<net::Socket> conn = net::Accept(life, listener_);
  if (!conn) return;
  // The one control connection lives at most 12 s from its acceptance; nothing extends it.
  ScopedContext control = WithTimeout(life, kUDPAssociationLifetime);
  const net::RealDeadline deadline = DeadlineIn(kUDPAssociationLifetime);
  auto read = [&](size_t n) { return net::ReadExact(control.ctx, *conn, n, deadline); };
  Result<std::string> greeting = read(2);
  if (!greeting || (*greeting)[0] != 5 || (*greeting)[1] == 0) return;
  Result<std::string> methods = read(static_cast<uint8_t>((*greeting)[1]));
  // Method 2 is user name and password; a client that does not offer it is dropped without a
  // reply.
  if (!methods || methods->find('\x02') == std::string::npos) return;
  if (!net::SendAll(control.ctx, *conn, std::string("\x05\x02", 2), deadline)) return;
  Result<std::string> auth = read(2);
  if (!auth || (*auth)[0] != 1) return;
  Result<std::string> user = read(static_cast<uint8_t>((*auth)[1]));
  if (!user) return;
  Result<std::string> pass_length = read(1);
  if (!pass_length) return;
  Result<std::string> pass = read(static_cast<uint8_t>((*pass_length)[0]));
  if (!pass) return;
  // The secret is compared in constant time, so the timing does not show how much of a guess was
  // right.
  const bool accepted = *user == kLabProxyUser && crypto::ConstantTimeEqual(*pass, secret_);
  if (!accepted) {
    IgnoreError(net::SendAll(control.ctx, *conn, std::string("\x01\x01", 2), deadline));
    return;
  }
  if (!net::SendAll(control.ctx, *conn, std::string("\x01\x00", 2), deadline)) return;
  Result<std::string> request = read(10);
  if (!request || *request != std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)) return;
  const std::string reply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8) +
                            Be16(static_cast<uint16_t>(relay_port_));
  if (!net::SendAll(control.ctx, *conn, reply, deadline)) return;
  associated_ = true;
  // The association ends with its control connection: the watcher reads it to its end.
  ScopedContext relaying = WithCancel(control.ctx);
  std::thread watcher([&] {
    char sink[256];
    for (;;) {
      Result<size_t> got = net::ReadSome(relaying.ctx, *conn, sink, deadline);
      if (!got || *got == 0) break;
    }
    relaying.cancel.Cancel();
  });
  relay(relaying.ctx);
  // Comes before the join, or the watcher could go on reading until the control connection ends or
  // its deadline passes. The join must precede the return, as the thread uses locals by reference.
  relaying.cancel.Cancel();
  watcher.join();
}

void udpLabFixture::relay(const Context& ctx) {
  const std::string header = udpLabHeader(port_);
  char buffer[kRelayBuffer];
  for (;;) {
    Result<net::Datagram> got = net::ReceiveFrom(ctx, udp_, buffer);
    if (!got) return;
    // Drops datagrams from outside this machine and those too short or cut off, before the header
    // is compared.
    if (!got->from.address.IsLoopback() || got->size < header.size() || got->truncated) continue;
    const std::string_view datagram(buffer, got->size);
    if (datagram.substr(0, header.size()) != header) continue;
    const std::string_view payload = datagram.substr(header.size());
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (payload != requests_[i]) continue;
      // Set before the answer is sent, so a client holding the answer also finds the bit. The
      // third request sets bit 2, value 4; the bound keeps the shift within 32 bits.
      if (i < 32) seen_ |= uint32_t{1} << i;
      IgnoreError(net::SendTo(udp_, header + responses_[i], got->from));
    }
  }
}

// Sends the requests one at a time and moves on only when the current one is answered. All of them
// share one time budget, and running out of it gives "udp_response_timeout" whichever step was
// under way.
Status udpLabFixture::exchangeMatching(const Context& ctx, std::string_view destination,
                                       const UDPMatchRule& match) {
  ScopedContext exchange = WithTimeout(ctx, kUDPExchangeBudget);
  std::optional<netaddr::HostPort> split = netaddr::SplitHostPort(destination);
  if (!split) return Error("udp_dial_failed");
  Result<net::Socket> socket = net::DialUdp4(exchange.ctx, split->host,
                                             std::stoi(std::string(split->port)), kUDPDial);
  if (!socket) return Error("udp_dial_failed");
  char buffer[kRelayBuffer];
  for (size_t i = 0; i < requests_.size(); ++i) {
    for (;;) {
      if (exchange.ctx.Done()) return Error("udp_response_timeout");
      if (!net::SendAll(exchange.ctx, *socket, requests_[i], DeadlineIn(kUDPAttempt))) {
        if (exchange.ctx.Done()) return Error("udp_response_timeout");
        return Error("udp_send_failed");
      }
      Result<size_t> got = net::ReadSome(exchange.ctx, *socket, buffer, DeadlineIn(kUDPAttempt));
      if (!got) {
        if (exchange.ctx.Done()) return Error("udp_response_timeout");
        // UDP may lose a datagram, so a receive that timed out sends the same request again; other
        // receive errors end the exchange.
        if (got.error().HasWinCode(win::kWsaTimedOut)) continue;
        return Error("udp_receive_failed");
      }
      const bool seen = i < 32 && (seen_.load() & (uint32_t{1} << i)) != 0;
      // An answer that does not match, or whose request the relay has not seen, also leads to
      // another send.
      if (seen && match(std::string_view(buffer, *got), responses_[i])) break;
    }
  }
  return OkStatus();
}

engine::Config udpLabConfig(const std::string& adapter, const udpLabFixture& fixture) {
  engine::Config config = labConfig(adapter);
  // Edits the standard lab configuration in place, so settings other than the proxies and rules
  // stay as labConfig made them.
  nlohmann::ordered_json payload = nlohmann::ordered_json::parse(config.Payload);
  payload["proxies"] = nlohmann::ordered_json::array({{{"name", "lab-udp"},
                                                       {"type", "socks5"},
                                                       {"server", "127.0.0.1"},
                                                       {"port", fixture.control_port()},
                                                       {"username", kLabProxyUser},
                                                       {"password", fixture.secret()},
                                                       {"udp", true}}});
  // Rules are tried in order, so the catch-all must come last; traffic for other destinations is
  // rejected rather than sent out.
  payload["rules"] = {labDestinationRule("lab-udp"), "MATCH,REJECT"};
  config.Payload = payload.dump();
  return config;
}

TunRouteLabReport RunTunUDPRoundTripLab(const Context& ctx, const std::filesystem::path& engines,
                                        const std::filesystem::path& journal) {
  TunRouteLabReport report;
  if (!startLabReport(report, kUDPLabScope, journal)) return report;
  Result<std::unique_ptr<udpLabFixture>> fixture = udpLabFixture::newUDPFixture(kUDPLabPort, false);
  if (!fixture) {
    report.Error = "udp_fixture_failed";
    return report;
  }
  bool verified = false;
  // Replaces the whole report, so the lab's own fields are set only after this. The fixture comes
  // first because the configuration needs its port and secret.
  report = runConfiguredTunRouteLab(
      ctx, engines, journal,
      [&](const std::string& adapter) { return udpLabConfig(adapter, **fixture); },
      [&](const Context& c, platform::ProcessId) {
        Status exchanged = (*fixture)->exchangeMatching(c, udpLabDestination(),
                                                        std::equal_to<std::string_view>());
        verified = exchanged.has_value();
        return exchanged;
      });
  (*fixture)->Close();
  report.UDPRoundTripVerified = verified;
  // A failed exchange reaches this point as "lab_hold_cancelled" and leaves as
  // "udp_roundtrip_not_verified".
  finishLabReport(report, kUDPLabScope, verified, "udp_roundtrip_not_verified");
  return report;
}

}  // namespace vantora::managedtun::lab
