// Dials bound to one adapter: through the emulated machine's tunnel relays, and through a kernel
// link in a network name space of the test's own.
#include "client/runtime/platform/net/bound_dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/platform/iphelper/tunnel_relays.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/engines/tun_carrier.h"
#include "testing/support/root.h"

namespace vantora::platform::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const RealDeadline kSoon = std::chrono::steady_clock::now() + seconds(3600);

RealDeadline In(Duration d) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// A relay for one connection: records the request line, answers `reply` (nothing when empty),
// then echoes what arrives (framed datagrams come back as they are) until the dialer closes.
class OneShotRelay {
 public:
  OneShotRelay(uint32_t index, std::string reply) : reply_(std::move(reply)) {
    Result<Listener> l = ListenLoopback();
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    EXPECT_TRUE(tunnel_relay::Publish(Context::Background(), index, listener_.port));
    thread_ = std::jthread([this] { Serve(); });
  }
  ~OneShotRelay() {
    scope_.cancel.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  // The request line, once the relay's connection has ended.
  std::string line() {
    if (thread_.joinable()) thread_.join();
    return line_;
  }

 private:
  void Serve() {
    Result<Socket> conn = Accept(scope_.ctx, listener_);
    if (!conn) return;
    for (;;) {
      Result<std::string> ch = ReadExact(scope_.ctx, *conn, 1, kSoon);
      if (!ch || (*ch)[0] == '\n') break;
      line_ += *ch;
    }
    // A dialer that gave up already needs no answer.
    if (!reply_.empty()) IgnoreError(SendAll(scope_.ctx, *conn, reply_ + "\n", kSoon));
    char buffer[512];
    for (;;) {
      Result<size_t> n = ReadSome(scope_.ctx, *conn, buffer, kSoon);
      if (!n || *n == 0 || reply_.empty()) return;
      IgnoreError(SendAll(scope_.ctx, *conn, std::string_view(buffer, *n), kSoon));  // see above
    }
  }

  std::string reply_;
  Listener listener_;
  ScopedContext scope_ = WithCancel(Context::Background());
  std::string line_;
  std::jthread thread_;
};

TEST(BoundDialEmulatedTest, WithoutARelayTheNetworkIsUnreachable) {
  machine_test::TempMachineRoot root;
  Result<Socket> tcp =
      DialTcp4BoundToInterface(Context::Background(), 5, "203.0.113.9", 443, seconds(2));
  ASSERT_FALSE(tcp);
  EXPECT_TRUE(tcp.error().HasWinCode(win::kWsaNetworkUnreachable)) << tcp.error().Text();
  Result<BoundDatagramSocket> udp =
      DialUdp4BoundToInterface(Context::Background(), 5, "203.0.113.9", 53, seconds(2));
  ASSERT_FALSE(udp);
  EXPECT_TRUE(udp.error().HasWinCode(win::kWsaNetworkUnreachable));

  // A relay row whose port nobody serves any more (its responder died) is no tunnel either.
  Result<int> closed = FreePort();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(tunnel_relay::Publish(Context::Background(), 5, *closed));
  tcp = DialTcp4BoundToInterface(Context::Background(), 5, "203.0.113.9", 443, seconds(2));
  ASSERT_FALSE(tcp);
  EXPECT_TRUE(tcp.error().HasWinCode(win::kWsaNetworkUnreachable)) << tcp.error().Text();
  EXPECT_FALSE(tcp.error().HasWinCode(win::kWsaConnectionRefused));
}

TEST(BoundDialEmulatedTest, TheRelaysAnswerDecidesTheDial) {
  machine_test::TempMachineRoot root;
  struct Case {
    std::string reply;
    std::optional<uint32_t> win;
  };
  for (const Case& c : {Case{"ok", std::nullopt}, Case{"refused", win::kWsaConnectionRefused},
                        Case{"unreachable", win::kWsaNetworkUnreachable},
                        Case{"", win::kWsaTimedOut}, Case{"welcome", win::kWsaConnectionAborted}}) {
    OneShotRelay relay(5, c.reply);
    // A relay that says nothing plays a destination that never answers: only then does the
    // short limit matter.
    Result<Socket> s = DialTcp4BoundToInterface(Context::Background(), 5, "203.0.113.9", 443,
                                                c.reply.empty() ? milliseconds(200) : seconds(10));
    if (!c.win) {
      ASSERT_TRUE(s) << s.error().Text();
      ASSERT_TRUE(SendAll(Context::Background(), *s, "ping", In(seconds(10))));
      Result<std::string> echo = ReadExact(Context::Background(), *s, 4, In(seconds(10)));
      ASSERT_TRUE(echo);
      EXPECT_EQ(*echo, "ping");
    } else {
      ASSERT_FALSE(s) << c.reply;
      EXPECT_TRUE(s.error().HasWinCode(*c.win)) << c.reply << ": " << s.error().Text();
    }
    s = Error("closed");  // the dialer hangs up, so the relay's echo ends
    EXPECT_EQ(relay.line(), "tcp 203.0.113.9:443") << c.reply;
  }
}

TEST(BoundDialEmulatedTest, DatagramsTravelFramedOverTheRelay) {
  machine_test::TempMachineRoot root;
  OneShotRelay relay(9, "ok");
  Result<BoundDatagramSocket> udp =
      DialUdp4BoundToInterface(Context::Background(), 9, "10.0.0.53", 53, seconds(10));
  ASSERT_TRUE(udp) << udp.error().Text();
  for (std::string datagram : {std::string("query"), std::string(1000, 'x'), std::string()}) {
    ASSERT_TRUE(udp->Send(Context::Background(), datagram, In(seconds(10))));
    Result<std::string> back = udp->Receive(Context::Background(), In(seconds(10)));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, datagram);
  }
  udp = Error("closed");
  EXPECT_EQ(relay.line(), "udp 10.0.0.53:53");
}

// --- kernel links ----------------------------------------------------------------------------

// A tun link of the test's own in the name space the thread is in; its packets are read here.
class OwnTun {
 public:
  explicit OwnTun(const net_test::TestNamespace& space, const std::string& name) {
    Result<int> fd = vantora::testing::tun::OpenTun(name);
    if (!fd) throw std::runtime_error("no tun: " + fd.error().Text());
    fd_ = *fd;
    space.Ip("link set " + name + " up");
    space.Ip("addr add 100.64.0.2/24 dev " + name);
    index_ = space.Index(name);
  }
  ~OwnTun() { ::close(fd_); }
  int fd() const { return fd_; }
  uint32_t index() const { return index_; }

 private:
  int fd_ = -1;
  uint32_t index_ = 0;
};

// Reads IPv4 packets from `fd` until `match` holds for one or 10 s pass.
template <typename Match>
bool ReadUntil(int fd, Match match) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  char packet[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, packet, sizeof(packet));
    if (n > 0 && match(std::string_view(packet, static_cast<size_t>(n)))) return true;
  }
  return false;
}

bool ToDestination(std::string_view packet, const char* ip, uint8_t protocol) {
  if (packet.size() < sizeof(iphdr)) return false;
  iphdr header;
  std::memcpy(&header, packet.data(), sizeof(header));
  in_addr want{};
  ::inet_pton(AF_INET, ip, &want);
  return header.version == 4 && header.protocol == protocol && header.daddr == want.s_addr;
}

class BoundDialNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    root_.emplace();
    space_ = std::make_unique<net_test::TestNamespace>();
    tun_ = std::make_unique<OwnTun>(*space_, "vprobe0");
    // The uplink's gateway is known, so a packet routed the ordinary way leaves through the
    // uplink at once and arrives on its peer, where the test listens.
    const std::string peer = space_->Ip("-o link show dev uplink0p");
    const size_t at = peer.find("link/ether ");
    ASSERT_NE(at, std::string::npos);
    space_->Ip("neigh replace 192.0.2.1 lladdr " + peer.substr(at + 11, 17) +
               " dev uplink0 nud permanent");
    capture_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
    ASSERT_GE(capture_, 0);
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_IP);
    where.sll_ifindex = static_cast<int>(space_->Index("uplink0p"));
    ASSERT_EQ(::bind(capture_, reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0);
  }
  void TearDown() override {
    if (capture_ >= 0) ::close(capture_);
    tun_.reset();
    space_.reset();
    root_.reset();
  }

  std::optional<machine_test::TempMachineRoot> root_;
  std::unique_ptr<net_test::TestNamespace> space_;
  std::unique_ptr<OwnTun> tun_;
  int capture_ = -1;
};

TEST_F(BoundDialNetnsTest, DatagramsLeaveOnlyThroughTheBoundLink) {
  Result<BoundDatagramSocket> bound = DialUdp4BoundToInterface(Context::Background(), tun_->index(),
                                                               "203.0.113.9", 9999, seconds(2));
  ASSERT_TRUE(bound) << bound.error().Text();
  ASSERT_TRUE(bound->Send(Context::Background(), "bound-marker", In(seconds(10))));
  EXPECT_TRUE(ReadUntil(tun_->fd(), [](std::string_view p) {
    return ToDestination(p, "203.0.113.9", IPPROTO_UDP) &&
           p.find("bound-marker") != std::string_view::npos;
  }));

  // The same destination without binding follows the default route through the uplink; by the
  // time its packet shows on the uplink's peer, a bound packet that went that way would have.
  const int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  ::inet_pton(AF_INET, "203.0.113.9", &to.sin_addr);
  ASSERT_EQ(::sendto(plain, "plain-marker", 12, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            12);
  ::close(plain);
  bool bound_on_uplink = false;
  EXPECT_TRUE(ReadUntil(capture_, [&](std::string_view p) {
    if (p.find("bound-marker") != std::string_view::npos) bound_on_uplink = true;
    return p.find("plain-marker") != std::string_view::npos;
  }));
  EXPECT_FALSE(bound_on_uplink);
}

TEST_F(BoundDialNetnsTest, ConnectionsLeaveThroughTheBoundLink) {
  ScopedContext dial = WithCancel(Context::Background());
  std::optional<Error> dial_error;
  std::jthread dialer([&] {
    Result<Socket> s =
        DialTcp4BoundToInterface(dial.ctx, tun_->index(), "203.0.113.9", 443, seconds(30));
    if (!s) dial_error = s.error();
  });
  // The connection's first packet comes out of the bound link.
  EXPECT_TRUE(ReadUntil(
      tun_->fd(), [](std::string_view p) { return ToDestination(p, "203.0.113.9", IPPROTO_TCP); }));
  dial.cancel.Cancel();
  dialer.join();
  ASSERT_TRUE(dial_error);
  EXPECT_TRUE(dial_error->Is(kContextCanceled));
}

TEST_F(BoundDialNetnsTest, AnIndexWithoutALinkIsUnreachable) {
  Result<Socket> s =
      DialTcp4BoundToInterface(Context::Background(), 999999, "203.0.113.9", 443, seconds(2));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().HasWinCode(win::kWsaNetworkUnreachable)) << s.error().Text();
}

}  // namespace
}  // namespace vantora::platform::net
