// The relay on the real port 53 of the test's own network namespace, asked by Debian's dig and
// by a client of the test that checks every byte, forwarding over DNS-over-HTTPS through
// tinyproxy (standing in for the engine's ingress) to dnsdist in front of dnsmasq.
#include "client/runtime/resolver/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/platform/net/udp.h"
#include "client/runtime/resolver/doh.h"
#include "client/runtime/resolver/errors.h"
#include "client/runtime/resolver/wire.h"
#include "testing/dns/dns_message.h"
#include "testing/dns/dns_peers.h"

namespace vantora::resolver {
namespace {

using testing::dns::DnsPeers;
using testing::dns::Name;
using testing::dns::Opt;
using testing::dns::Query;
using namespace std::chrono_literals;

netaddr::Address Ip(std::string_view text) { return *netaddr::Address::Parse(text); }

uint16_t Word(std::string_view m, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(m[at]) << 8 | static_cast<uint8_t>(m[at + 1]));
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::dns::PrivateNetworkWith({testing::dns::kBootstrap})) {
      GTEST_SKIP() << "needs root and a network namespace of the test's own";
    }
    auto peers = DnsPeers::Start();
    ASSERT_TRUE(peers) << peers.error().Text();
    peers_ = std::move(*peers);
    auto doh = NewDoH({peers_->DoHURL(), peers_->Bootstrap(), Ip("127.0.0.1"),
                       static_cast<uint16_t>(peers_->ProxyPort()), testing::dns::kProxyUser,
                       peers_->ProxyPassword()},
                      {.trusted_ca_pem = peers_->Ca().CertificatePem()});
    ASSERT_TRUE(doh);
    doh_ = *doh;
    // Every bound of the relay, and the client's budgets under its exchanges, run on a clock that
    // moves only when a test moves it: a slow machine runs none of them out.
    relay_ = *NewRelay(doh_, clock_);
    ASSERT_TRUE(relay_->Start(ctx_));
  }
  void TearDown() override {
    if (relay_) {
      EXPECT_TRUE(relay_->Close(ctx_));
    }
  }

  static std::string Dig(std::vector<std::string> args) {
    args.insert(args.begin(), {"dig", "@127.0.0.1", "+tries=1", "+timeout=20"});
    auto out = testing::dns::Run(args);
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    return out.out;
  }

  // Sends `query` over UDP and returns the datagrams that arrive until one carries `until_id`.
  static std::vector<std::string> AskUdp(const std::vector<std::string>& queries,
                                         uint16_t until_id) {
    auto socket = platform::net::DialUdp4(Context::Background(), "127.0.0.1", 53, 5s);
    EXPECT_TRUE(socket);
    std::vector<std::string> got;
    if (!socket) return got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (const std::string& q : queries) {
      EXPECT_TRUE(platform::net::SendAll(Context::Background(), *socket, q, deadline));
    }
    for (;;) {
      std::string buffer(65536, '\0');
      auto n = platform::net::ReadSome(Context::Background(), *socket, buffer, deadline);
      if (!n) break;
      got.push_back(buffer.substr(0, *n));
      if (Word(got.back(), 0) == until_id) break;
    }
    return got;
  }

  // One query over a TCP connection: the answer, or nothing when the relay closed first.
  static std::optional<std::string> AskTcp(const std::string& query) {
    auto socket = platform::net::DialTcp4(Context::Background(), "127.0.0.1", 53, 5s);
    EXPECT_TRUE(socket);
    if (!socket) return std::nullopt;
    return AskOn(*socket, query);
  }

  // One query over the open connection `socket`.
  static std::optional<std::string> AskOn(const platform::net::Socket& socket,
                                          const std::string& query) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string framed{static_cast<char>(query.size() >> 8),
                       static_cast<char>(query.size() & 0xFF)};
    EXPECT_TRUE(platform::net::SendAll(Context::Background(), socket, framed + query, deadline));
    auto prefix = platform::net::ReadExact(Context::Background(), socket, 2, deadline);
    if (!prefix) return std::nullopt;
    auto body = platform::net::ReadExact(Context::Background(), socket, Word(*prefix, 0), deadline);
    if (!body) return std::nullopt;
    return *body;
  }

  Context ctx_ = Context::Background();
  ManualClock clock_;
  std::unique_ptr<DnsPeers> peers_;
  std::shared_ptr<DoH> doh_;
  std::shared_ptr<Relay> relay_;
};

TEST_F(RelayTest, DigGetsTheBackendsAnswerThroughTheEnginesProxy) {
  const std::string out = Dig({"+short", "probe.test", "A"});
  std::set<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::set<std::string>{"192.0.2.1", "192.0.2.2"})) << out;
  EXPECT_NE(peers_->ProxyLog().find("CONNECT 192.0.2.53:443"), std::string::npos)
      << peers_->ProxyLog();
  // The password went to the proxy and nowhere near the relay's answers.
  EXPECT_EQ(out.find(peers_->ProxyPassword()), std::string::npos);
}

TEST_F(RelayTest, LargeAnswersFitTheTransportTheClientAskedOn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {"UDP without EDNS: truncated",
       {"+noedns", "+ignore"},
       {"flags: qr tc rd ra;", "status: NOERROR", "ANSWER: 0,", "MSG SIZE  rcvd: 32"}},
      {"TCP without EDNS: whole", {"+noedns", "+tcp"}, {"ANSWER: 1,", "MSG SIZE  rcvd: 600"}},
      {"UDP with EDNS 1232: whole",
       {"+bufsize=1232", "+ignore"},
       {"ANSWER: 1,", "MSG SIZE  rcvd: 611"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {testing::dns::kBigName, "TXT"});
    const std::string out = Dig(args);
    for (const std::string& want : c.expected) {
      EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
    }
  }
  // Byte for byte: the truncated answer keeps the query's id and question only.
  const std::string query = Query({.id = 0x5151, .name = Name(testing::dns::kBigName), .type = 16});
  auto got = AskUdp({query}, 0x5151);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], smallResponse(query, *parseQuery(query), /*truncated=*/true));
  auto whole = AskTcp(query);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), testing::dns::kBigAnswerBytes);
}

TEST_F(RelayTest, AnUnreachableUpstreamIsAnsweredServfail) {
  peers_->StopDoH();
  // RD, AD and CD set, with an EDNS record that must not come back.
  const std::string query = Query({.id = 0x7777, .flags = 0x0130, .opt = Opt{}});
  auto got = AskUdp({query}, 0x7777);
  ASSERT_EQ(got.size(), 1u);
  const std::string& a = got[0];
  EXPECT_EQ(Word(a, 2), 0x8192) << "QR, RD, RA, CD, RCODE 2; AD clear";
  EXPECT_EQ(Word(a, 4), 1);
  EXPECT_EQ(Word(a, 10), 0) << "no OPT record";
  EXPECT_EQ(a.size(), parseQuery(query)->end);
  EXPECT_NE(Dig({"probe.test"}).find("status: SERVFAIL"), std::string::npos);
}

TEST_F(RelayTest, QueriesOfTheWrongShapeGetNoAnswer) {
  const std::vector<std::string> refused = {
      Query({.id = 0x0801,
             .opt = Opt{.options = {{8, std::string("\x00\x01\x18\x00\xc0\x00\x02", 7)}}}}),
      Query({.id = 0x0802, .type = 252}),
      Query({.id = 0x0803, .qdcount = 2}),
  };
  std::vector<std::string> queries = refused;
  // A datagram of 4097 bytes, its id 0x0805.
  queries.push_back(Query({.id = 0x0805,
                           .name = Name("a"),
                           .opt = Opt{.options = {{10, std::string(4097 - 19 - 15, 'c')}}}}));
  queries.push_back(Query({.id = 0x0804}));
  const auto got = AskUdp(queries, 0x0804);
  ASSERT_FALSE(got.empty());
  for (const std::string& answer : got) EXPECT_EQ(Word(answer, 0), 0x0804);
  // Over TCP the connection is closed without an answer.
  for (const std::string& query : refused) EXPECT_FALSE(AskTcp(query));
}

TEST_F(RelayTest, TcpConnectionsAreFramedAndBounded) {
  // Length prefixes outside 17 to 4096 close the connection without an answer.
  for (uint16_t length : {16, 4097}) {
    auto socket = platform::net::DialTcp4(ctx_, "127.0.0.1", 53, 5s);
    ASSERT_TRUE(socket);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string framed{static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
    framed += std::string(length, '\0');
    (void)platform::net::SendAll(ctx_, *socket, framed, deadline);
    std::string buffer(16, '\0');
    auto n = platform::net::ReadSome(ctx_, *socket, buffer, deadline);
    EXPECT_TRUE(!n || *n == 0) << length;
  }
  // One connection answers 32 queries one after another, then is closed.
  auto socket = platform::net::DialTcp4(ctx_, "127.0.0.1", 53, 5s);
  ASSERT_TRUE(socket);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (uint16_t id = 1; id <= 33; ++id) {
    const std::string query = Query({.id = id});
    std::string framed{static_cast<char>(query.size() >> 8),
                       static_cast<char>(query.size() & 0xFF)};
    (void)platform::net::SendAll(ctx_, *socket, framed + query, deadline);
    auto prefix = platform::net::ReadExact(ctx_, *socket, 2, deadline);
    if (id == 33) {
      EXPECT_FALSE(prefix) << "the 33rd query is not read";
      break;
    }
    ASSERT_TRUE(prefix) << id;
    auto body = platform::net::ReadExact(ctx_, *socket, Word(*prefix, 0), deadline);
    ASSERT_TRUE(body);
    EXPECT_EQ(Word(*body, 0), id);
  }
  // A shutdown whose wait is already over does not wait, and still completes.
  ScopedContext expired = WithCancel(ctx_);
  expired.cancel.Cancel();
  Status closed = relay_->Close(expired.ctx);
  if (!closed) {
    EXPECT_EQ(closed.error().Text(), kContextCanceled) << "the context's error, nothing else";
  }
  EXPECT_FALSE(relay_->RunningAt(Ip("127.0.0.1")));
  EXPECT_TRUE(relay_->Close(ctx_));
}

// A TCP client that goes quiet is closed once the relay's clock has moved on by the bound; real
// time passing the bound closes nothing.
TEST_F(RelayTest, AQuietTcpClientIsClosedOnTheRelaysClock) {
  auto first = platform::net::DialTcp4(ctx_, "127.0.0.1", 53, 5s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(clock_.WaitForTimers(1, 120s)) << "the relay waits for the first one's query";
  clock_.Advance(kRelayTcpIoTimeout / 2);
  auto second = platform::net::DialTcp4(ctx_, "127.0.0.1", 53, 5s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(clock_.WaitForTimers(2, 120s)) << "the relay waits for the second one's query";
  std::this_thread::sleep_for(kRelayTcpIoTimeout + 1s);
  // The first one's bound has passed, the second one's has not.
  clock_.Advance(kRelayTcpIoTimeout / 2);
  std::string buffer(16, '\0');
  auto n = platform::net::ReadSome(ctx_, *first, buffer, std::chrono::steady_clock::now() + 60s);
  EXPECT_TRUE(n && *n == 0) << (n ? "bytes came" : n.error().Text());
  auto answer = AskOn(*second, Query({.id = 0x2222}));
  ASSERT_TRUE(answer) << "the second one was closed";
  EXPECT_EQ(Word(*answer, 0), 0x2222);
}

TEST_F(RelayTest, PortHeldOrRelayUsedStartsNothing) {
  // Port 53 is this relay's: another one cannot start, and this one keeps running.
  auto second = *NewRelay(doh_);
  Status started = second->Start(ctx_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "dns_relay_lifecycle_invalid");
  EXPECT_FALSE(second->RunningAt(Ip("127.0.0.1")));
  EXPECT_TRUE(second->Close(ctx_));
  EXPECT_TRUE(relay_->Start(ctx_).error().Is(ErrLifecycle));
  EXPECT_TRUE(relay_->RunningAt(Ip("127.0.0.1")));
  for (const char* other : {"127.0.0.2", "::ffff:127.0.0.1", "::1"}) {
    EXPECT_FALSE(relay_->RunningAt(Ip(other))) << other;
  }
  ASSERT_TRUE(relay_->Close(ctx_));
  EXPECT_FALSE(relay_->RunningAt(Ip("127.0.0.1")));
  EXPECT_TRUE(relay_->Start(ctx_).error().Is(ErrLifecycle)) << "not reusable";

  // Held by a socket of somebody else, UDP alone or TCP on every address.
  struct Holder {
    const char* name;
    std::function<Result<platform::net::Socket>()> hold;
  } holders[] = {
      {"UDP on 127.0.0.1", [] { return platform::net::BindUdp4("127.0.0.1", 53); }},
      {"TCP on 0.0.0.0",
       []() -> Result<platform::net::Socket> {
         auto l = platform::net::ListenTcp4("0.0.0.0", 53);
         if (!l) return l.error();
         return std::move(l->socket);
       }},
  };
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.name);
    auto held = h.hold();
    ASSERT_TRUE(held) << held.error().Text();
    auto relay = *NewRelay(doh_);
    EXPECT_TRUE(relay->Start(ctx_).error().Is(ErrLifecycle));
    EXPECT_FALSE(relay->RunningAt(Ip("127.0.0.1")));
    EXPECT_TRUE(relay->Close(ctx_));
  }
  auto never = *NewRelay(doh_);
  EXPECT_TRUE(never->Close(ctx_));
  EXPECT_TRUE(never->Start(ctx_).error().Is(ErrLifecycle));
}

}  // namespace
}  // namespace vantora::resolver
