// The loopback DNS relay: the DNS server a managed session points the tunnel adapter's IPv4 DNS
// at. It listens on 127.0.0.1 port 53 over UDP and TCP, holds the port alone, serves loopback
// clients only, forwards every well-formed query over the DNS-over-HTTPS client and answers on
// the transport the query came on. No cache, no resolution of its own.
//
// At most 32 UDP queries in flight and open TCP connections together; every exchange has 8 s,
// every TCP read or write 2 s, a TCP connection at most 32 queries. A failed exchange is
// answered SERVFAIL; an answer too large for the client's UDP size is answered truncated (the
// client repeats it over TCP). Malformed queries are never answered. Used once: Start in the
// new state only, and Close waits until no task of the relay runs and no socket is open.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/owned_resolver.h"
#include "client/runtime/platform/net/udp.h"
#include "client/runtime/resolver/doh.h"
#include "client/runtime/resolver/wire.h"

namespace vantora::resolver {

inline constexpr int kRelayPort = 53;
inline constexpr size_t kRelaySlots = 32;
inline constexpr Duration kRelayExchangeTimeout = std::chrono::seconds(8);
inline constexpr Duration kRelayTcpIoTimeout = std::chrono::seconds(2);
inline constexpr int kRelayQueriesPerConnection = 32;

class Relay final : public networkhost::dns::OwnedDNSResolver {
 public:
  // Every bound of the relay, each exchange's 8 s and each TCP read's and write's 2 s, runs on
  // `clock` (tests give a manual one).
  explicit Relay(std::shared_ptr<const DoH> upstream, Clock& clock = Clock::System());
  ~Relay() override;

  // ErrLifecycle for a second start, a start after the shutdown began, port 53 of 127.0.0.1
  // held by any other socket, or a context that ended while the sockets were opened; a failed
  // start leaves the relay closed.
  Status Start(const Context& ctx) override;
  // True for the IPv4 address 127.0.0.1 alone, while running and not shutting down.
  bool RunningAt(const netaddr::Address& address) const override;
  Status Close(const Context& ctx) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// ErrConfiguration without a client.
Result<std::shared_ptr<Relay>> NewRelay(std::shared_ptr<const DoH> upstream,
                                        Clock& clock = Clock::System());

}  // namespace vantora::resolver
