// The TUN HTTP round-trip lab: proves that a TCP connection the host opens to 198.18.255.254
// port 18080 travels through a fresh lab adapter, leaves the engine as a CONNECT tunnel through an
// authenticated HTTP proxy, and carries a request and its response end to end. The proxy is a
// loopback fixture of the lab's own that takes exactly one CONNECT with the right credentials
// and then, inside the tunnel, plays the web server and answers one GET with a secret text.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/managedtun/lab/fixture_task.h"
#include "client/runtime/managedtun/lab/tun_route_lab.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::managedtun::lab {

inline constexpr std::string_view kRoundTripScope = "isolated_tun_roundtrip";
inline constexpr uint16_t kRoundTripPort = 18080;
inline constexpr size_t kRoundTripRequestBudget = 16384;
inline constexpr auto kRoundTripConnectionLifetime = std::chrono::seconds(10);
inline constexpr auto kRoundTripExchangeBudget = std::chrono::seconds(8);

// "198.18.255.254:18080".
std::string roundTripDestination();

// One connection: the CONNECT with the lab's credentials, then one GET inside the tunnel.
class roundTripFixture {
 public:
  static Result<std::unique_ptr<roundTripFixture>> newRoundTripFixture();
  roundTripFixture(const roundTripFixture&) = delete;
  roundTripFixture& operator=(const roundTripFixture&) = delete;

  // Stops serving and waits for the serving task.
  void Close() { task_.Close(); }
  // GET http://198.18.255.254:18080/<nonce> until answered (retrying every 100 ms while no
  // connection reached the fixture, 8 s in all): roundtrip_request_failed or
  // roundtrip_response_invalid.
  Status exchange(const Context& ctx);

  int port() const { return listener_.port; }
  const std::string& nonce() const { return nonce_; }
  bool answered() const { return answered_.load(); }
  // 0 none yet, 1 accepted, 2 proxy request read, 3 tunnel established, 4 tunnelled request read.
  int stage() const { return stage_.load(); }

 private:
  roundTripFixture() = default;
  void serve(const Context& life);

  platform::net::Listener listener_;
  std::string nonce_;
  std::atomic<bool> answered_{false};
  std::atomic<int> stage_{0};
  FixtureTask task_;  // last: ends before the members it uses
};

// The base configuration with the fixture as the HTTP proxy "lab-loopback" and the lab
// destination routed to it.
engine::Config roundTripLabConfig(const std::string& adapter, const roundTripFixture& fixture);

TunRouteLabReport RunTunRoundTripLab(const Context& ctx, const std::filesystem::path& engines,
                                     const std::filesystem::path& journal);

}  // namespace vantora::managedtun::lab
