// The DoH client against answers a real DoH server cannot be made to give: the project's HTTPS
// test server on the bootstrap address 192.0.2.54:443 of the test's own network namespace,
// reached through tinyproxy like the engine's ingress.
#include "client/runtime/resolver/doh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/platform/net/udp.h"
#include "client/runtime/resolver/errors.h"
#include "client/runtime/resolver/relay.h"
#include "testing/dns/dns_message.h"
#include "testing/dns/dns_peers.h"
#include "testing/engines/tun_responder.h"
#include "testing/httpserver/http_server.h"
#include "testing/support/eventually.h"

namespace vantora::resolver {
namespace {

using testing::HeaderList;
using testing::Reply;
using testing::dns::DnsPeers;
using testing::dns::Query;

constexpr char kOddBootstrap[] = "192.0.2.54";

netaddr::Address Addr(std::string_view text) { return *netaddr::Address::Parse(text); }

std::string AnswerFor(const std::string& query) {
  return testing::AnswerDnsQuery(
             query,
             [](const std::string& name) {
               return name == "probe.test" ? std::optional<std::vector<std::string>>({"192.0.2.1"})
                                           : std::nullopt;
             })
      .value_or("");
}

// Bytes waiting in the receive queue of the UDP socket on 127.0.0.1:`port` of this network
// namespace (the kernel's count, /proc/net/udp); none when there is no such socket.
std::optional<unsigned long> UdpReceiveQueue(int port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address != local) continue;
    // "tx_queue:rx_queue", both in hexadecimal.
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::stoul(queues.substr(colon + 1), nullptr, 16);
  }
  return std::nullopt;
}

// An upstream that holds every answer until the test opens its gate; opened again when it goes,
// so the server's handlers never outlive the test.
struct HeldUpstream {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
    void Wait() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    }
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<testing::HttpServer> server;
  std::string ca_pem;
  ~HeldUpstream() { gate->Open(); }
};

// Such a DoH server on `bootstrap`:443 of the test's namespace.
Result<std::unique_ptr<HeldUpstream>> StartHeldUpstream(const char* bootstrap) {
  if (!testing::dns::PrivateNetworkWith({bootstrap})) return Error("no private network");
  auto held = std::make_unique<HeldUpstream>();
  auto ca = testing::TestCa::Create();
  if (!ca) return ca.error();
  auto identity = ca->Issue({testing::dns::kDoHHost}, {});
  if (!identity) return identity.error();
  auto server =
      testing::HttpServer::Start({.tls = *identity, .bind_address = bootstrap, .port = 443});
  if (!server) return server.error();
  held->server = std::move(*server);
  held->ca_pem = ca->CertificatePem();
  held->server->Handle("POST", testing::dns::kDoHPath,
                       [gate = held->gate](const testing::RecordedRequest& request) {
                         gate->Wait();
                         return Reply{.status = 200,
                                      .headers = {{"Content-Type", "application/dns-message"}},
                                      .body = AnswerFor(request.body)};
                       });
  return held;
}

class DoHAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::dns::PrivateNetworkWith({testing::dns::kBootstrap, kOddBootstrap})) {
      GTEST_SKIP() << "needs root and a network namespace of the test's own";
    }
    auto peers = DnsPeers::Start();
    ASSERT_TRUE(peers) << peers.error().Text();
    peers_ = std::move(*peers);
    auto ca = testing::TestCa::Create();
    ASSERT_TRUE(ca);
    ca_pem_ = ca->CertificatePem();
    auto identity = ca->Issue({testing::dns::kDoHHost}, {});
    ASSERT_TRUE(identity);
    auto server =
        testing::HttpServer::Start({.tls = *identity, .bind_address = kOddBootstrap, .port = 443});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    doh_ = *NewDoH({peers_->DoHURL(), Addr(kOddBootstrap), Addr("127.0.0.1"),
                    static_cast<uint16_t>(peers_->ProxyPort()), testing::dns::kProxyUser,
                    peers_->ProxyPassword()},
                   {.trusted_ca_pem = ca_pem_});
  }

  // Serves every query with `status` and `headers` around the right DNS answer.
  void Answer(int status, HeaderList headers) {
    server_->Handle("POST", testing::dns::kDoHPath,
                    [status, headers](const testing::RecordedRequest& request) {
                      Reply reply;
                      reply.status = status;
                      reply.headers = headers;
                      if (status == 200) reply.body = AnswerFor(request.body);
                      return reply;
                    });
  }

  std::unique_ptr<DnsPeers> peers_;
  std::string ca_pem_;
  std::unique_ptr<testing::HttpServer> server_;
  std::shared_ptr<DoH> doh_;
};

TEST_F(DoHAnswerTest, OnlyAPlainDnsMessageIsTakenAndTheRequestIsRfc8484) {
  const HeaderList dns_message = {{"Content-Type", "application/dns-message"}};
  struct Case {
    const char* name;
    int status;
    HeaderList headers;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain", 200, dns_message, true},
      {"with a charset", 200, {{"Content-Type", "application/dns-message; charset=utf-8"}}, true},
      {"identity encoding",
       200,
       {{"Content-Type", "application/dns-message"}, {"Content-Encoding", "identity"}},
       false},
      {"another media type", 200, {{"Content-Type", "application/json"}}, false},
      {"no media type", 200, {}, false},
      {"status 204", 204, dns_message, false},
      {"redirect",
       301,
       {{"Location", "https://doh.probe.test/elsewhere"},
        {"Content-Type", "application/dns-message"}},
       false},
  };
  const std::string query = Query({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.headers);
    auto answer = doh_->Exchange(Context::Background(), query);
    EXPECT_EQ(answer.has_value(), c.accepted);
    if (answer) {
      EXPECT_EQ(*answer, AnswerFor(query));
    }
    if (!answer) {
      EXPECT_EQ(answer.error().Text(), "dns_relay_exchange_failed");
    }
  }
  const auto requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  const auto& first = requests.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, testing::dns::kDoHPath);
  EXPECT_EQ(first.Header("Host"), testing::dns::kDoHHost);
  EXPECT_EQ(first.Header("Content-Type"), "application/dns-message");
  EXPECT_EQ(first.Header("Accept"), "application/dns-message");
  EXPECT_FALSE(first.Header("Accept-Encoding"));
  EXPECT_EQ(first.body, query) << "sent exactly as received";
  EXPECT_NE(peers_->ProxyLog().find(std::string("CONNECT ") + kOddBootstrap + ":443"),
            std::string::npos);
}

TEST_F(DoHAnswerTest, TheRelayAnswersServfailForWhatTheClientRefuses) {
  auto relay = *NewRelay(doh_);
  ASSERT_TRUE(relay->Start(Context::Background()));
  struct Case {
    const char* name;
    int status;
    HeaderList headers;
  } cases[] = {
      {"identity encoding",
       200,
       {{"Content-Type", "application/dns-message"}, {"Content-Encoding", "identity"}}},
      {"status 204", 204, {{"Content-Type", "application/dns-message"}}},
      {"redirect", 302, {{"Location", "https://doh.probe.test/elsewhere"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.headers);
    auto out = testing::dns::Run({"dig", "@127.0.0.1", "+tries=1", "+timeout=20", "probe.test"});
    EXPECT_NE(out.out.find("status: SERVFAIL"), std::string::npos) << out.out;
  }
  Answer(200, {{"Content-Type", "application/dns-message; charset=utf-8"}});
  auto out =
      testing::dns::Run({"dig", "@127.0.0.1", "+tries=1", "+timeout=20", "+short", "probe.test"});
  EXPECT_EQ(out.out, "192.0.2.1\n");
  EXPECT_TRUE(relay->Close(Context::Background()));
}

TEST_F(DoHAnswerTest, ThirtyTwoQueriesInFlightAreTheRelaysBound) {
  auto held = StartHeldUpstream("192.0.2.55");
  ASSERT_TRUE(held) << held.error().Text();
  auto doh = *NewDoH({peers_->DoHURL(), Addr("192.0.2.55"), Addr("127.0.0.1"),
                      static_cast<uint16_t>(peers_->ProxyPort()), testing::dns::kProxyUser,
                      peers_->ProxyPassword()},
                     {.trusted_ca_pem = (*held)->ca_pem});
  // Every budget of an exchange, the relay's and the client's own, runs on a clock that never
  // moves, so none runs out while the upstream holds its answers.
  ManualClock clock;
  auto relay = *NewRelay(doh, clock);
  ASSERT_TRUE(relay->Start(Context::Background()));

  auto socket =
      platform::net::DialUdp4(Context::Background(), "127.0.0.1", 53, std::chrono::seconds(5));
  ASSERT_TRUE(socket);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The first 32 queries take every slot (16 at the upstream, 16 waiting for one of its
  // connections); the 33rd finds none. A reply to a query comes last: the relay ignores it, so
  // once the relay's receive queue is empty it has decided on all 33 queries before it, and only
  // then may an answer free a slot.
  for (uint16_t id = 1; id <= 33; ++id) {
    ASSERT_TRUE(
        platform::net::SendAll(Context::Background(), *socket, Query({.id = id}), deadline));
  }
  ASSERT_TRUE(platform::net::SendAll(Context::Background(), *socket,
                                     Query({.id = 34, .flags = 0x8100}), deadline));
  ASSERT_TRUE(testing::Eventually([] { return UdpReceiveQueue(53) == 0ul; },
                                  std::chrono::seconds(120)));
  ASSERT_TRUE((*held)->server->WaitForRequests(16, std::chrono::seconds(120)));
  (*held)->gate->Open();
  std::set<uint16_t> answered;
  while (answered.size() < 32) {
    std::string buffer(4096, '\0');
    auto n = platform::net::ReadSome(Context::Background(), *socket, buffer, deadline);
    ASSERT_TRUE(n) << "answers so far: " << answered.size();
    ASSERT_EQ(buffer[3] & 0x0F, 0) << "an exchange failed: the relay answered SERVFAIL";
    answered.insert(static_cast<uint16_t>(static_cast<uint8_t>(buffer[0]) << 8 |
                                          static_cast<uint8_t>(buffer[1])));
  }
  EXPECT_FALSE(answered.contains(33));
  EXPECT_EQ((*held)->server->Requests().size(), 32u) << "the 33rd query never left the relay";
  EXPECT_TRUE(relay->Close(Context::Background()));
}

// The client's own budgets run on the clock of the exchange's context: a peer that holds the
// connect phase (a proxy that never answers CONNECT) or the headers (an upstream that holds its
// answer) ends the exchange once that clock has moved on by the budget.
TEST_F(DoHAnswerTest, TheClientsBudgetsRunOnTheContextsClock) {
  auto held = StartHeldUpstream("192.0.2.56");
  ASSERT_TRUE(held) << held.error().Text();
  auto mute_proxy = platform::net::ListenLoopback();
  ASSERT_TRUE(mute_proxy);
  struct Case {
    const char* name;
    int proxy_port;
    Duration budget;
  };
  const Case cases[] = {
      {"connect phase", mute_proxy->port, kDoHConnectTimeout},
      {"headers", peers_->ProxyPort(), kDoHHeaderTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doh = *NewDoH({peers_->DoHURL(), Addr("192.0.2.56"), Addr("127.0.0.1"),
                        static_cast<uint16_t>(c.proxy_port), testing::dns::kProxyUser,
                        peers_->ProxyPassword()},
                       {.trusted_ca_pem = (*held)->ca_pem});
    ManualClock clock;
    const size_t requests_before = (*held)->server->Requests().size();
    ScopedContext scope = WithCancel(Context::Background(clock));
    auto exchange =
        std::async(std::launch::async, [&] { return doh->Exchange(scope.ctx, Query({})); });
    // Ended on every way out, so a failed step never waits on an exchange nothing ends.
    struct CancelOnExit {
      ScopedContext& scope;
      ~CancelOnExit() { scope.cancel.Cancel(); }
    } cancel_on_exit{scope};
    // The phase has begun: the mute proxy holds the client's CONNECT, or the upstream its query.
    std::optional<platform::net::Socket> mute_connection;
    if (c.proxy_port == mute_proxy->port) {
      auto accepted = platform::net::Accept(Context::Background(), *mute_proxy);
      ASSERT_TRUE(accepted);
      auto line =
          platform::net::ReadLine(Context::Background(), *accepted, 4096,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(120),
                                  "CONNECT request");
      ASSERT_TRUE(line);
      EXPECT_TRUE(line->starts_with("CONNECT ")) << *line;
      mute_connection = std::move(*accepted);
    } else {
      ASSERT_TRUE(
          (*held)->server->WaitForRequests(requests_before + 1, std::chrono::seconds(120)));
    }
    clock.Advance(c.budget);
    auto answer = exchange.get();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().Is(ErrExchange));
  }

  // While that clock stands still, real time passing the budgets ends nothing: the answer held
  // longer than every budget still comes.
  auto doh = *NewDoH({peers_->DoHURL(), Addr("192.0.2.56"), Addr("127.0.0.1"),
                      static_cast<uint16_t>(peers_->ProxyPort()), testing::dns::kProxyUser,
                      peers_->ProxyPassword()},
                     {.trusted_ca_pem = (*held)->ca_pem});
  ManualClock clock;
  const size_t requests_before = (*held)->server->Requests().size();
  auto exchange = std::async(std::launch::async, [&] {
    return doh->Exchange(Context::Background(clock), Query({}));
  });
  ASSERT_TRUE((*held)->server->WaitForRequests(requests_before + 1, std::chrono::seconds(120)));
  std::this_thread::sleep_for(std::max(kDoHConnectTimeout, kDoHHeaderTimeout) +
                              std::chrono::seconds(1));
  (*held)->gate->Open();
  auto answer = exchange.get();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, AnswerFor(Query({})));
}

// Without a test's CA the server is checked against the machine's trusted roots, read for each
// exchange: trusted once the machine adds the CA, refused again once it is gone. The exchanges'
// budgets run on a clock that never moves: each step ends on the server's answer or refusal, never
// on how long a slow machine takes to read the roots and shake hands.
TEST_F(DoHAnswerTest, WithoutATestCaTheMachinesTrustedRootsDecide) {
  platform::machine_test::TempMachineRoot machine;
  ManualClock clock;
  auto doh = *NewDoH({peers_->DoHURL(), Addr(kOddBootstrap), Addr("127.0.0.1"),
                      static_cast<uint16_t>(peers_->ProxyPort()), testing::dns::kProxyUser,
                      peers_->ProxyPassword()},
                     {});
  Answer(200, {{"Content-Type", "application/dns-message"}});
  struct Step {
    const char* name;
    bool trusted;
  };
  for (const Step& step : {Step{"not trusted yet", false}, Step{"added", true},
                           Step{"removed again", false}}) {
    SCOPED_TRACE(step.name);
    if (step.trusted) {
      ASSERT_TRUE(platform::certstore::AddEmulatedRoot("doh-test", ca_pem_));
    } else {
      ASSERT_TRUE(platform::certstore::RemoveEmulatedRoot("doh-test"));
    }
    // Each step on a connection of its own: a kept one was verified under the old trust.
    doh->CloseIdleConnections();
    const size_t requests_before = server_->Requests().size();
    auto answer = doh->Exchange(Context::Background(clock), Query({}));
    EXPECT_EQ(answer.has_value(), step.trusted) << (answer ? "" : answer.error().Text());
    if (!answer) {
      EXPECT_TRUE(answer.error().Is(ErrExchange));
    }
    // A refused server never sees the query; a trusted one sees it once.
    EXPECT_EQ(server_->Requests().size(), requests_before + (step.trusted ? 1u : 0u));
  }
}

TEST_F(DoHAnswerTest, AWrongProxyPasswordIsNoAnswer) {
  auto wrong = *NewDoH(
      {peers_->DoHURL(), Addr(kOddBootstrap), Addr("127.0.0.1"),
       static_cast<uint16_t>(peers_->ProxyPort()), testing::dns::kProxyUser, "not-the-password"},
      {.trusted_ca_pem = ca_pem_});
  Answer(200, {{"Content-Type", "application/dns-message"}});
  auto answer = wrong->Exchange(Context::Background(), Query({}));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(ErrExchange));
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace vantora::resolver
