// The TUN UDP round-trip lab: proves that datagrams the host sends to 198.18.255.254 travel
// through a fresh lab adapter, leave the engine through a SOCKS5 proxy with UDP association, and
// come back the same way. The proxy is a loopback fixture of the lab's own: a SOCKS5 server with
// username and password (a secret made for the run) and a UDP relay that answers only the
// datagrams it knows, each with a fixed reply. The fixture's DNS form serves the DNS labs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/managedtun/lab/fixture_task.h"
#include "client/runtime/managedtun/lab/tun_route_lab.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::managedtun::lab {

inline constexpr std::string_view kUDPLabScope = "isolated_tun_udp_roundtrip";
inline constexpr uint16_t kUDPLabPort = 18081;
inline constexpr std::string_view kLabProxyUser = "vantora";
// How long one control connection (and with it the association) may live.
inline constexpr auto kUDPAssociationLifetime = std::chrono::seconds(12);
inline constexpr auto kUDPExchangeBudget = std::chrono::seconds(8);
inline constexpr auto kUDPAttempt = std::chrono::milliseconds(200);

// The SOCKS5 UDP request header for 198.18.255.254 and `port`.
std::string udpLabHeader(uint16_t port);
// "198.18.255.254:18081".
std::string udpLabDestination();

// Whether a received payload answers the expected response.
using UDPMatchRule = std::function<bool(std::string_view received, std::string_view expected)>;

// One SOCKS5 client, one association, a relay that answers request i with response i.
class udpLabFixture {
 public:
  // Listens on 127.0.0.1 (TCP and UDP, ports the system picks) and starts serving. `dns` makes
  // the one DNS query and answer of the DNS labs from the fixture's random bytes; otherwise the
  // three datagrams of the UDP lab.
  static Result<std::unique_ptr<udpLabFixture>> newUDPFixture(uint16_t port, bool dns);
  udpLabFixture(const udpLabFixture&) = delete;
  udpLabFixture& operator=(const udpLabFixture&) = delete;

  // Stops serving and waits for the serving task; any blocking call of it ends.
  void Close() { task_.Close(); }
  // Sends each request to `destination` and waits for its answer (200 ms per attempt, 8 s in
  // all): udp_dial_failed, udp_send_failed, udp_receive_failed or udp_response_timeout.
  Status exchangeMatching(const Context& ctx, std::string_view destination,
                          const UDPMatchRule& match);

  int control_port() const { return control_port_; }
  const std::string& secret() const { return secret_; }
  bool associated() const { return associated_.load(); }
  uint32_t seen() const { return seen_.load(); }
  const std::vector<std::string>& requests() const { return requests_; }
  const std::vector<std::string>& responses() const { return responses_; }

 private:
  udpLabFixture() = default;
  void serve(const Context& life);
  void relay(const Context& ctx);

  platform::net::Listener listener_;
  platform::net::Socket udp_;
  int control_port_ = 0;
  int relay_port_ = 0;
  uint16_t port_ = 0;
  std::string secret_;
  std::vector<std::string> requests_;
  std::vector<std::string> responses_;
  std::atomic<bool> associated_{false};
  std::atomic<uint32_t> seen_{0};
  FixtureTask task_;  // last: ends before the members it uses
};

// The DNS labs' query and answer from the fixture's 32 random bytes.
std::pair<std::string, std::string> dnsLabPackets(std::string_view random32);

// The base configuration with the fixture as the SOCKS5 proxy "lab-udp" (UDP on) and the lab
// destination routed to it; everything else rejected.
engine::Config udpLabConfig(const std::string& adapter, const udpLabFixture& fixture);

TunRouteLabReport RunTunUDPRoundTripLab(const Context& ctx, const std::filesystem::path& engines,
                                        const std::filesystem::path& journal);

}  // namespace vantora::managedtun::lab
